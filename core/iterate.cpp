#include "iterate.hpp"

#include <string>

namespace nolu::core {

namespace py = pybind11;

void unpack_pair(py::handle entry, py::object& first, py::object& second) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
        second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
        return;
    }
    // Anything else unpacks through its own iterator, with the host's words.
    PyObject* raw = PyObject_GetIter(entry.ptr());
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(raw);
    py::object* slots[2] = {&first, &second};
    for (int index = 0; index < 2; ++index) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", index);
            throw py::error_already_set();
        }
        *slots[index] = py::reinterpret_steal<py::object>(next);
    }
    if (PyObject* extra = PyIter_Next(iterator.ptr())) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace nolu::core
