/*
 * Copies the keys into plain (value, position) pairs under the GIL, so the sort itself touches no
 * host object and can run without it. The first key that does not fit abandons the pairs and sends
 * the whole list to host_order.
 */
#include "sort.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "gil.hpp"
#include "gil_yield.hpp"

namespace nolu::core {
namespace {

// Sorts the positions, looking up each one's key: keys b, a, b give 1, 0, 2.
std::vector<size_t> host_order(const std::vector<py::object>& keys) {
    py::list listed(keys.size());
    // PyList_SET_ITEM steals a reference, hence the inc_ref.
    for (size_t i = 0; i < keys.size(); ++i) PyList_SET_ITEM(listed.ptr(), i, keys[i].inc_ref().ptr());
    py::module_ builtins = py::module_::import("builtins");
    py::object order = builtins.attr("sorted")(builtins.attr("range")(keys.size()),
                                               py::arg("key") = listed.attr("__getitem__"));
    std::vector<size_t> positions;
    positions.reserve(keys.size());
    for (py::handle position : order) positions.push_back(position.cast<size_t>());
    return positions;
}

}  // namespace

std::vector<size_t> stable_order(const std::vector<py::object>& keys, GilYield& yield) {
    std::vector<std::pair<std::int64_t, size_t>> pairs;
    pairs.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject* key = keys[i].ptr();
        // Exact ints only: a subclass may define its own less-than.
        if (!PyLong_CheckExact(key)) return host_order(keys);
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow) return host_order(keys);
        pairs.emplace_back(value, i);
        yield();
    }
    // Ties broken by position: the order a stable sort gives.
    without_gil([&] { std::sort(pairs.begin(), pairs.end()); });
    std::vector<size_t> positions;
    positions.reserve(pairs.size());
    for (const auto& pair : pairs) positions.push_back(pair.second);
    return positions;
}

}  // namespace nolu::core
