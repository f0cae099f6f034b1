#include "sort.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "gil.hpp"
#include "gil_yield.hpp"

namespace nolu::core {
namespace {

std::vector<size_t> host_order(const std::vector<py::object>& keys) {
    py::list listed(keys.size());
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
    // Least significant byte first, each pass a stable counting sort, so equal
    // keys keep their positions. The sign bit flipped orders negatives first;
    // a byte that every key shares needs no pass (ids rarely use all eight).
    struct Entry {
        std::uint64_t key;
        size_t position;
    };
    const size_t n = keys.size();
    std::vector<Entry> entries(n), scratch(n);
    std::array<std::array<size_t, 256>, 8> counts{};
    for (size_t i = 0; i < n; ++i) {
        std::uint64_t key = static_cast<std::uint64_t>(keys[i]) ^ (std::uint64_t{1} << 63);
        entries[i] = {key, i};
        for (unsigned byte = 0; byte < 8; ++byte) ++counts[byte][(key >> (8 * byte)) & 0xff];
    }
    for (unsigned byte = 0; byte < 8 && n > 1; ++byte) {
        std::array<size_t, 256>& count = counts[byte];
        if (count[(entries[0].key >> (8 * byte)) & 0xff] == n) continue;
        size_t start = 0;
        for (size_t& slot : count) start += std::exchange(slot, start);
        for (const Entry& entry : entries) scratch[count[(entry.key >> (8 * byte)) & 0xff]++] = entry;
        entries.swap(scratch);
    }
    std::vector<size_t> positions;
    positions.reserve(n);
    for (const Entry& entry : entries) positions.push_back(entry.position);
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
