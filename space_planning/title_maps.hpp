// Joins of the client's title lists by title name, shared by the two title
// queries and the planner. Host maps and host truth, so a record of the client behaves as it
// would under the host's own code.
#pragma once

#include <pybind11/pybind11.h>

#include "core/gil_yield.hpp"
#include "core/host.hpp"

namespace nolu::space_planning {

namespace py = pybind11;

// map.get(key): None when absent.
inline py::object get_or_none(py::handle map, py::handle key) {
    if (PyDict_Check(map.ptr())) {
        PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return map.attr("get")(key);
}

inline void set_item(py::handle record, py::handle key, py::handle value) {
    int failed = PyDict_CheckExact(record.ptr()) ? PyDict_SetItem(record.ptr(), key.ptr(), value.ptr())
                                                 : PyObject_SetItem(record.ptr(), key.ptr(), value.ptr());
    if (failed != 0) throw py::error_already_set();
}

// Each record entered under its `name` (required), in list order: the later
// of two records with one name wins. (One GilYield per pass: a fresh one
// would start its period anew and keep a waiting thread waiting longer.)
inline py::dict by_name(py::handle records, core::GilYield& yield) {
    py::object name = core::interned("name");
    py::dict map;
    for (py::handle record : py::iter(records)) {
        py::object key = core::item(record, name);
        if (PyDict_SetItem(map.ptr(), key.ptr(), record.ptr()) != 0) throw py::error_already_set();
        yield();
    }
    return map;
}

// The `location` of a title's location record; None when there is no usable
// record or it holds no `location`.
inline py::object location_of(py::handle location_record, py::handle location_key) {
    if (location_record.is_none() || !core::truthy(location_record)) return py::none();
    return core::item_or(location_record, location_key, py::none());
}

}  // namespace nolu::space_planning
