// Joins of the client's title lists by title name, shared by the two title
// queries and the planner. Host maps and host truth, so a record of the client behaves as it
// would under the host's own code.
#pragma once

#include <pybind11/pybind11.h>

#include <ranges>
#include <vector>

#include "core/gil_yield.hpp"
#include "core/iterate.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/values.hpp"

namespace nolu::space_planning {

namespace py = pybind11;

inline void set_item(py::handle record, py::handle key, py::handle value) {
    core::checked(PyDict_CheckExact(record.ptr()) ? PyDict_SetItem(record.ptr(), key.ptr(), value.ptr())
                                                  : PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()));
}

// Each record entered under its `name` (required), in list order: the later
// of two records with one name wins. `yield` is the pass's own: it reads the
// switch interval once per pass.
inline py::dict by_name(py::handle records, core::GilYield& yield) {
    static PyObject* const name = core::kept_interned("name");
    py::dict map;
    core::for_each_item(records, yield, [&](py::handle record) {
        py::object key = core::item(record, name);
        core::checked(PyDict_SetItem(map.ptr(), key.ptr(), record.ptr()));
    });
    return map;
}

// One list of the client (`self.vod_client.<list>()`, called once) joined
// by name: the body of every `..._by_name` operation of the queries and the
// planner.
inline py::dict client_list_by_name(py::handle self, const char* list) {
    core::GilYield yield;
    return by_name(self.attr("vod_client").attr(list)(), yield);
}

// The `location` of a title's location record; None when there is no usable
// record or it holds no `location`.
inline py::object location_of(py::handle location_record, py::handle location_key) {
    if (location_record.is_none() || !core::truthy(location_record)) return py::none();
    return core::get_or(location_record, location_key, py::none());
}

// A name of the module's top level as its own code reads it when it runs:
// its globals, then the builtins.
inline py::object module_global(py::handle module, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
    if (!found && !PyErr_Occurred()) found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

// The pass's list: `self.<convert>(record)` for each of `working`, taken in
// `order` (positions into it). The query's own method, `own` as def_method
// returned it, is run without the call, as `make_own(record, &made_here)`.
// The client's records are then let go a piece at a time, as they were taken.
template <class Order, class MakeOwn>
py::list convert_each(py::handle self, PyObject* convert, py::handle own, std::vector<py::object>& working,
                      const Order& order, MakeOwn&& make_own, core::GilYield& yield) {
    core::PassRecords converted;
    converted.reserve(std::ranges::size(order));
    for (size_t position : order) {
        const py::object& record = working[position];
        py::object method = core::attribute(self, convert);
        if (core::is_own_method(method, self, own)) {
            bool made_here = false;
            py::object made = make_own(record, &made_here);
            made_here ? converted.add_made(std::move(made)) : converted.add(std::move(made));
        } else {
            converted.add(core::steal(PyObject_CallFunctionObjArgs(method.ptr(), record.ptr(), nullptr)));
        }
        yield();
    }
    for (py::object& record : working) {
        record = py::object();
        yield();
    }
    return converted.finish(yield);
}

}  // namespace nolu::space_planning
