/*
 * Starts threads and sleeps through the host's Python modules, imported at each call.
 */
#include "threads.hpp"

namespace nolu::core {

void start_thread(py::handle target, std::optional<bool> daemon) {
    py::object thread_class = py::module_::import("threading").attr("Thread");
    // This tests whether a flag was given: an explicit false is still passed.
    py::object thread = daemon ? thread_class(py::arg("target") = target, py::arg("daemon") = *daemon)
                               : thread_class(py::arg("target") = target);
    thread.attr("start")();
}

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

}  // namespace nolu::core
