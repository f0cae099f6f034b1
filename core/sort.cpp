#include "sort.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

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

std::vector<size_t> integer_order(const std::vector<std::int64_t>& keys) {
    std::vector<size_t> positions(keys.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return positions;
}

std::vector<size_t> stable_order(const std::vector<py::object>& keys, GilYield& yield) {
    std::vector<std::int64_t> values;
    values.reserve(keys.size());
    for (const py::object& key : keys) {
        if (!PyLong_CheckExact(key.ptr())) return host_order(keys);
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (overflow) return host_order(keys);
        values.push_back(value);
        yield();
    }
    return without_gil([&] { return integer_order(values); });
}

}  // namespace nolu::core
