// Threads and sleeping through the host's own `threading` and `time`, so that
// the host sees every worker thread (it joins the non-daemon ones at exit) and
// a sleep lets other host threads run. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace nolu::core {

namespace py = pybind11;

// Starts a host `threading.Thread` whose target is `target` (usually a bound
// method, so the thread holds its worker). Without `daemon`, the thread takes
// the daemon flag of the creating thread.
void start_thread(py::handle target, std::optional<bool> daemon = std::nullopt);

// The host's `time.sleep`, looked up at every call.
void sleep(double seconds);

}  // namespace nolu::core
