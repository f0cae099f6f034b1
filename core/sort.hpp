// A stable sort of a pass's records by one key each.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gil_yield.hpp"

namespace nolu::core {

namespace py = pybind11;

// The positions 0 .. n-1 of `keys` in ascending order of the keys, equal keys
// in their given order, with the host's less-than. When every key is an
// integer (the host's int, within 64 bits) the sort runs in C++ with the GIL
// released; any other key sends the whole sort to the host's `sorted`, so its
// order and its TypeError stay.
// `yield` is the pass's own.
std::vector<size_t> stable_order(const std::vector<py::object>& keys, GilYield& yield);

// The same order for plain integers: positions ascending by key, equal keys
// in their given order. Needs no GIL.
std::vector<size_t> integer_order(const std::vector<std::int64_t>& keys);

}  // namespace nolu::core
