// The host's `logging` module, reached from C++: every log line of the
// service goes through the host's own loggers and handlers, so that the
// node's log configuration and the host code beside us see one log.
// Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace nolu::core {

namespace py = pybind11;

// The `logging` module itself: its module-level functions (`info`, ...) log to
// the root logger and configure the log first when it has no handler.
py::object logging_module();
py::object root_logger();
// The named logger at INFO with a stream handler of its own on the standard
// error stream, in `format`, not propagating to the root logger. Each call
// adds one more handler.
py::object own_stream_logger(const std::string& name, const std::string& format);
// logging.basicConfig() with no options.
void basic_config();

// `target` is a logger or the logging module; `level` one of "debug", "info",
// "warning", "error", "critical". The message (C++ text, see text.hpp) is
// passed as host text without arguments, so a '%' in it is printed as it stands.
void log(py::handle target, const char* level, const std::string& message);
// As `log`, with `exc` (a host exception instance) attached as the traceback.
void log_with_traceback(py::handle target, const char* level, const std::string& message,
                        py::handle exc);
void log_with_traceback(py::handle target, const char* level, const std::string& message,
                        const py::error_already_set& error);

}  // namespace nolu::core
