/*
 * Wraps CPython's object protocol for C++ callers, giving back owned objects or plain C++ values.
 * The overloads taking a C string build a host string and forward to the handle versions. Exact
 * dicts get a direct lookup, while subclasses and other types go through their own methods.
 */
#include "values.hpp"

#include "ref.hpp"
#include "text.hpp"

namespace nolu::core {

py::object interned(const char* text) { return steal(PyUnicode_InternFromString(text)); }

py::object attribute(py::handle target, py::handle name) { return steal(PyObject_GetAttr(target.ptr(), name.ptr())); }

// Giving up the reference without dropping it keeps the string alive, so the bare pointer stays
// valid.
PyObject* kept_interned(const char* text) { return interned(text).release().ptr(); }

bool truthy(py::handle value) { return checked(PyObject_IsTrue(value.ptr())) == 1; }

bool is_false(py::handle value) { return value.ptr() == Py_False; }

std::string text(py::handle value) { return utf8(py::str(value)); }

std::string repr(py::handle value) { return utf8(py::repr(value)); }

py::object item(py::handle value, py::handle key) {
    // A plain dict is looked up directly (no dispatch per record) and fails
    // with the KeyError of the host's own lookup.
    if (PyDict_CheckExact(value.ptr())) {
        // The result is borrowed. Null without a pending error means the key is missing; null with
        // one means hashing or comparing failed.
        PyObject* found = PyDict_GetItemWithError(value.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (!PyErr_Occurred()) {
            // A bare tuple would be spread over the exception's arguments: the key (1, 2) would
            // give KeyError(1, 2), not KeyError((1, 2)). If packing fails, its own error is thrown
            // below.
            PyObject* args = PyTuple_Pack(1, key.ptr());
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        throw py::error_already_set();
    }
    return steal(PyObject_GetItem(value.ptr(), key.ptr()));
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
        py::object method = steal(get);
        return steal(PyObject_CallFunctionObjArgs(method.ptr(), key.ptr(), fallback.ptr(), nullptr));
    }
    // Only a missing `get` leads on to subscripting; an error raised inside a `get` that exists is
    // not caught here.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyObject* found = PyObject_GetItem(map.ptr(), key.ptr());
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object get_or(py::handle map, const char* key, py::handle fallback) { return get_or(map, py::str(key), fallback); }

bool contains(py::handle value, py::handle key) { return checked(PySequence_Contains(value.ptr(), key.ptr())) == 1; }

void set_add(py::handle set, py::handle value) { checked(PySet_Add(set.ptr(), value.ptr())); }

py::str decode_text(std::string_view bytes) {
    // Unlike host_text, this replaces encoded lone surrogates too.
    return steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

}  // namespace nolu::core
