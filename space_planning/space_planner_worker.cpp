// The space planning thread: when the client's `priority_sync` is on, plans
// at once and then once a day; when it is off, the thread ends at once.
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

// The wait in seconds between planning passes, 24 * 60 * 60 = 86400, handed back by the periodic
// callback in `execute`.
constexpr double kPeriodSeconds = 86400;

}  // namespace

NOLU_VOD_MODULE(space_planner_worker, m) {
    import_names(m, {
        {"nolu.vod.space_planner", "SpacePlanner"},
        {"nolu.vod.client", "VodClientAPI"},
        {"nolu.vod.client", "Env"},
        {"nolu.vod.disk_gauge", "DiskGauge"},
        {"nolu.vod.node_titles_query", "NodeTitlesQuery"},
        {"nolu.vod.ranked_titles_query", "RankedTitlesQuery"},
    });

    py::object worker = make_class(m, "SpacePlannerWorker");
    py::object module = m;

    def_method(worker, "__init__", [module](py::object self) {
        self.attr("env") = module.attr("Env")();
        self.attr("vod_client") = module.attr("VodClientAPI")(self.attr("env"));
        py::object node_titles_query = module.attr("NodeTitlesQuery")(self.attr("vod_client"));
        py::object ranked_titles_query = module.attr("RankedTitlesQuery")(self.attr("vod_client"));
        py::object disk_gauge = module.attr("DiskGauge")();
        self.attr("space_planner") = module.attr("SpacePlanner")(
            py::arg("node_titles_query") = node_titles_query, py::arg("ranked_titles_query") = ranked_titles_query,
            py::arg("vod_client") = self.attr("vod_client"), py::arg("disk_gauge") = disk_gauge);
    });
    def_method(worker, "start", [](py::object self) { start_thread(self.attr("execute")); });
    def_method(worker, "execute", [](py::object self) {
        basic_config();
        py::object logger = root_logger();
        // Read once: a later change takes effect only in a new process.
        if (!truthy(self.attr("env").attr("priority_sync"))) return;
        run_periodically([&] {
            self.attr("space_planner").attr("execute")();
            log(logger, "info", "SpacePlannerWorker starting");
            return kPeriodSeconds;
        });
    });
}
