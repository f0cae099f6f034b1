// The service entry: loads the worker modules, configures the process-wide
// log, and, run as "__main__", constructs and starts every worker in order.
#include "core/logging.hpp"
#include "core/module_entry.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

struct Row {
    const char* name;
    const char* start;
};

// In the order `main` constructs and starts them.
constexpr Row kRows[] = {
    {"Vod", "iniciaThread"},
    {"Backup", "iniciaThread"},
    {"VerifyTitle", "start_thread"},
    {"SpacePlannerWorker", "start"},
    {"RequeueWorker", "start"},
    {"BulkScheduler", "start"},
    {"VerifyUnavailableVods", "start_thread"},
};

void run_main(py::module_& module) {
    py::object logger = module.attr("logger");
    logger.attr("setLevel")(logging_module().attr("INFO"));
    log(logger, "info", "orchestrator starting");
    for (const Row& row : kRows) {
        py::object worker = module.attr(row.name)();
        worker.attr(row.start)();
    }
}

}  // namespace

NOLU_VOD_MODULE(conductor, m) {
    import_names(m, {
        {"nolu.vod.backup", "Backup"},
        {"nolu.vod.requeue_worker", "RequeueWorker"},
        {"nolu.vod.storage", "VerifyTitle"},
        {"nolu.vod.vod", "Vod"},
        {"nolu.vod.space_planner_worker", "SpacePlannerWorker"},
        {"nolu.vod.bulk_scheduler", "BulkScheduler"},
        {"nolu.vod.withdrawn_sweep", "VerifyUnavailableVods"},
    });
    basic_config();
    m.attr("logger") = root_logger();
    // Owned: `main` may outlive the module's entry in sys.modules.
    py::object module = m;
    m.def("main", [module] {
        auto target = py::reinterpret_borrow<py::module_>(module);
        run_main(target);
    }, "Constructs and starts every worker of the service.");
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) m.attr("main")();
}
