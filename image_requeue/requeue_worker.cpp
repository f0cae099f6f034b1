// The image requeue's daily worker: the names of the titles without images,
// handed to the title requeue, once a day on a thread of its own.
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/threads.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr double kPeriodSeconds = 86400;

}  // namespace

NOLU_VOD_MODULE(requeue_worker, m) {
    import_names(m, {
        {"nolu.vod.imageless_titles", "ImagelessTitles"},
        {"nolu.vod.title_requeue", "Env"},
        {"nolu.vod.title_requeue", "VodClientAPI"},
        {"nolu.vod.title_requeue", "TitleRequeue"},
    });

    py::object worker = make_class(m, "RequeueWorker");
    py::object module = m;
    // Each collaborator gets an environment and a client of its own.
    def_method(worker, "__init__", [module](py::object self) {
        py::object imageless_client = module.attr("VodClientAPI")(module.attr("Env")());
        self.attr("imageless_titles") = module.attr("ImagelessTitles")(imageless_client);
        py::object requeue_client = module.attr("VodClientAPI")(module.attr("Env")());
        self.attr("title_requeue") = module.attr("TitleRequeue")(requeue_client);
    });
    def_method(worker, "start", [](py::object self) { start_thread(self.attr("execute")); });
    def_method(worker, "execute", [](py::object self) {
        basic_config();
        py::object logger = root_logger();
        run_periodically([&] {
            py::object names = self.attr("imageless_titles").attr("execute")();
            self.attr("title_requeue").attr("execute")(names);
            log(logger, "info", "RequeueWorker starting");
            return kPeriodSeconds;
        });
    });
}
