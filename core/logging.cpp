#include "logging.hpp"

#include "text.hpp"

namespace nolu::core {

py::object logging_module() { return py::module_::import("logging"); }

py::object root_logger() { return logging_module().attr("getLogger")(); }

namespace {

py::object named_logger(const std::string& name) { return logging_module().attr("getLogger")(name); }

}  // namespace

py::object own_stream_logger(const std::string& name, const std::string& format) {
    py::object logging = logging_module();
    py::object handler = logging.attr("StreamHandler")(py::module_::import("sys").attr("stderr"));
    handler.attr("setFormatter")(logging.attr("Formatter")(format));
    py::object logger = named_logger(name);
    logger.attr("setLevel")(logging.attr("INFO"));
    logger.attr("addHandler")(handler);
    logger.attr("propagate") = false;
    return logger;
}

void basic_config() { logging_module().attr("basicConfig")(); }

void log(py::handle target, const char* level, const std::string& message) {
    target.attr(level)(host_text(message));
}

void log_with_traceback(py::handle target, const char* level, const std::string& message,
                        py::handle exc) {
    target.attr(level)(host_text(message), py::arg("exc_info") = exc);
}

void log_with_traceback(py::handle target, const char* level, const std::string& message,
                        const py::error_already_set& error) {
    py::tuple info = py::make_tuple(error.type(), error.value(),
                                    error.trace() ? py::object(error.trace()) : py::object(py::none()));
    target.attr(level)(host_text(message), py::arg("exc_info") = info);
}

}  // namespace nolu::core
