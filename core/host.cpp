#include "host.hpp"

namespace nolu::core {

py::object import_from(const char* module, const char* name) {
    py::object imported = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(imported.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError becomes ImportError, as in the host's own import statement. A different
    // failure, such as one raised by a module's own __getattr__, goes out unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

py::object logging_module() { return py::module_::import("logging"); }

py::object root_logger() { return logging_module().attr("getLogger")(); }

py::object named_logger(const std::string& name) {
    return logging_module().attr("getLogger")(name);
}

py::object own_stream_logger(const std::string& name, const std::string& format) {
    py::object logging = logging_module();
    // The handler keeps the stream object that sys.stderr names now; replacing sys.stderr later
    // does not redirect it.
    py::object handler = logging.attr("StreamHandler")(py::module_::import("sys").attr("stderr"));
    handler.attr("setFormatter")(logging.attr("Formatter")(format));
    py::object logger = named_logger(name);
    logger.attr("setLevel")(logging.attr("INFO"));
    // getLogger returns the same logger for the same name, so after two calls with one name each
    // message is printed twice.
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
    // The trace is null when the error was raised without passing through a host frame. logging
    // expects a full triple, so None takes its place.
    py::tuple info = py::make_tuple(error.type(), error.value(),
                                    error.trace() ? py::object(error.trace()) : py::object(py::none()));
    target.attr(level)(host_text(message), py::arg("exc_info") = info);
}

void start_thread(py::handle target, std::optional<bool> daemon) {
    py::object thread_class = py::module_::import("threading").attr("Thread");
    // The test asks whether a value was given, not whether it is true: an optional holding false
    // still passes daemon=False.
    py::object thread = daemon ? thread_class(py::arg("target") = target, py::arg("daemon") = *daemon)
                               : thread_class(py::arg("target") = target);
    thread.attr("start")();
}

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object interned(const char* text) {
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object attribute(py::handle target, py::handle name) {
    PyObject* result = PyObject_GetAttr(target.ptr(), name.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

PyObject* kept_interned(const char* text) { return interned(text).release().ptr(); }

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    // A negative result means the value's own __bool__ or __len__ raised.
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_false(py::handle value) { return value.ptr() == Py_False; }

std::string text(py::handle value) { return utf8(py::str(value)); }

std::string repr(py::handle value) { return utf8(py::repr(value)); }

py::object item(py::handle value, py::handle key) {
    // A plain dict is looked up directly (no dispatch per record) and fails
    // with the KeyError of the host's own lookup.
    if (PyDict_CheckExact(value.ptr())) {
        PyObject* found = PyDict_GetItemWithError(value.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (!PyErr_Occurred()) {
            PyObject* args = PyTuple_Pack(1, key.ptr());
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        throw py::error_already_set();
    }
    PyObject* result = PyObject_GetItem(value.ptr(), key.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object item(py::handle value, const char* key) { return item(value, py::str(key)); }

py::object get_or(py::handle map, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    static PyObject* const get_name = kept_interned("get");
    PyObject* get = PyObject_GetAttr(map.ptr(), get_name);
    if (get) {
        PyObject* found = PyObject_CallFunctionObjArgs(get, key.ptr(), fallback.ptr(), nullptr);
        Py_DECREF(get);
        if (!found) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* found = PyObject_GetItem(map.ptr(), key.ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object get_or(py::handle map, const char* key, py::handle fallback) { return get_or(map, py::str(key), fallback); }

bool contains(py::handle value, py::handle key) {
    int result = PySequence_Contains(value.ptr(), key.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::str decode_text(std::string_view bytes) {
    // The explicit length lets zero bytes through, and "replace" turns the bytes 61 FF 62 into
    // "a", U+FFFD, "b" instead of raising.
    PyObject* result = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::object json_loads(std::string_view text) {
    return py::module_::import("json").attr("loads")(decode_text(text));
}

std::string json_dumps(py::handle value) {
    return utf8(py::module_::import("json").attr("dumps")(value));
}

std::string error_text(const py::error_already_set& error) { return text(error.value()); }

py::object error_value(const py::error_already_set& error) {
    // Takes a reference of its own, so the instance outlives the error_already_set it came from.
    return py::reinterpret_borrow<py::object>(error.value());
}

}  // namespace nolu::core
