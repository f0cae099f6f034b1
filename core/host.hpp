// The host's own facilities, reached from C++: logging, threads, sleeping,
// truth tests, key reads, text forms and JSON. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace nolu::core {

namespace py = pybind11;

// ---- imports -------------------------------------------------------------

// `from module import name`, with the host's ImportError when the module
// lacks the name.
py::object import_from(const char* module, const char* name);

// ---- logging -------------------------------------------------------------

// The `logging` module itself: its module-level functions (`info`, ...) log to
// the root logger and configure the log first when it has no handler.
py::object logging_module();
py::object root_logger();
py::object named_logger(const std::string& name);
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

// ---- threads and time ----------------------------------------------------

// Starts a host `threading.Thread` whose target is `target` (usually a bound
// method, so the thread holds its worker). Without `daemon`, the thread takes
// the daemon flag of the creating thread.
void start_thread(py::handle target, std::optional<bool> daemon = std::nullopt);

// The host's `time.sleep`, looked up at every call.
void sleep(double seconds);

// ---- values --------------------------------------------------------------

// A text made once and interned, for the keys read per record.
py::object interned(const char* text);
// The same, kept for the life of the process like the host's own interned
// names (a static py::object would be released after the host is gone).
PyObject* kept_interned(const char* text);

// target.<name>, the name made once by the caller.
py::object attribute(py::handle target, py::handle name);

bool truthy(py::handle value);
// value is the host's False itself.
bool is_false(py::handle value);
// The host's text form, str(value), as C++ text.
std::string text(py::handle value);
// The host's repr(value), as C++ text.
std::string repr(py::handle value);
// value[key], with the host's failure (KeyError naming the key for a map).
py::object item(py::handle value, py::handle key);
py::object item(py::handle value, const char* key);
// map.get(key, fallback), as host code writes it. An exact dict is read
// directly (its own get could answer nothing else); any other value that has
// a `get` (a dict subclass, any other mapping) answers through it. A value
// without one (a list, a number, a text) is no map: value[key], with the
// fallback for a KeyError and its other failures going on (the TypeError of a
// list or a number). Nothing else is cleared.
py::object get_or(py::handle map, py::handle key, py::handle fallback);
py::object get_or(py::handle map, const char* key, py::handle fallback);
// The same lookup under the name some modules call it by.
inline py::object item_or(py::handle map, py::handle key, py::handle fallback) { return get_or(map, key, fallback); }
inline py::object item_or(py::handle map, const char* key, py::handle fallback) { return get_or(map, key, fallback); }
// How many items a plain list holds, as a size to reserve; 0 for any other value.
inline size_t list_length(py::handle value) {
    return PyList_CheckExact(value.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(value.ptr())) : 0;
}
// key in value
bool contains(py::handle value, py::handle key);

// A text from bytes taken as UTF-8, undecodable bytes replaced.
py::str decode_text(std::string_view bytes);

// ---- JSON (the host's json module, default separators and ASCII escapes) --

py::object json_loads(std::string_view text);
std::string json_dumps(py::handle value);

// ---- errors --------------------------------------------------------------

// The text of the exception being handled in a `catch (py::error_already_set&)`.
std::string error_text(const py::error_already_set& error);
// The host exception instance held by an error_already_set.
py::object error_value(const py::error_already_set& error);

}  // namespace nolu::core
