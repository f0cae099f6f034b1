// Walking host containers from C++ as a host `for` loop walks them, with the
// GIL handed over on the thread's shared clock (gil_yield.hpp). Every loop
// over a whole catalogue goes through these, so none holds the GIL past the
// switch interval and none holds a borrowed item across a hand-over.
#pragma once

#include <pybind11/pybind11.h>

#include "gil_yield.hpp"
#include "ref.hpp"
#include "values.hpp"

namespace nolu::core {

// Calls `visit(item)` for each item of `iterable`, through its own __iter__,
// once, in its order. Each item is held by its own reference while `visit`
// runs; another thread may change the container at each hand-over, and the
// walk then sees what the host's own iterator sees.
template <class Visit>
void for_each_item(pybind11::handle iterable, GilYield& yield, Visit&& visit) {
    pybind11::object iterator = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        pybind11::object item = pybind11::reinterpret_steal<pybind11::object>(next);
        visit(item);
        yield();
    }
    if (PyErr_Occurred()) throw pybind11::error_already_set();
}

// `key, value = entry`, with the host's ValueError when the entry is not a pair.
void unpack_pair(pybind11::handle entry, pybind11::object& first, pybind11::object& second);

// Calls `visit(key, value)` for each entry of `mapping.items()`, in the
// mapping's own order (an OrderedDict after move_to_end, a subclass's own
// items()).
template <class Visit>
void for_each_entry(pybind11::handle mapping, GilYield& yield, Visit&& visit) {
    static PyObject* const items = kept_interned("items");
    pybind11::object entries = steal(PyObject_CallMethodObjArgs(mapping.ptr(), items, nullptr));
    for_each_item(entries, yield, [&](pybind11::handle entry) {
        pybind11::object key, value;
        unpack_pair(entry, key, value);
        visit(key, value);
    });
}

}  // namespace nolu::core
