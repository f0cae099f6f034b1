/*
 * Compares the positions returned by integer_order with those of a plain reference sort, first on
 * chosen edge cases and then on random keys of growing width. Equal keys have to keep their input
 * order.
 */
#include "core/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <random>
#include <vector>

namespace {

using nolu::core::integer_order;

// The stable order by another road: positions ordered by (key, position),
// pairs that no two positions share, so any sort gives the one order.
std::vector<size_t> stable_reference(const std::vector<std::int64_t>& keys) {
    std::vector<std::pair<std::int64_t, size_t>> pairs;
    for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], i);
    // Pairs compare by key first and by position on a tie. Keys {2, 1, 2} become (2,0), (1,1),
    // (2,2) and give the positions 1, 0, 2.
    std::sort(pairs.begin(), pairs.end());
    std::vector<size_t> positions;
    for (const auto& pair : pairs) positions.push_back(pair.second);
    return positions;
}

TEST(IntegerOrder, SmallCases) {
    constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    // Besides ties and negative keys, the cases hold both ends of the 64-bit range, whose
    // difference overflows a signed integer, and values on either side of a byte boundary, such as
    // 255 and 256.
    const std::vector<std::vector<std::int64_t>> cases = {
        {},
        {42},
        {3, 1, 2},
        {5, 5, 5, 5},
        {2, 1, 2, 1, 2},
        {-1, 0, 1, -2, 2},
        {high, low, 0, -1, high, low},
        {256, 1, 255, 65536, 0, 257},
        {-256, -1, -255, -65536, -257},
    };
    for (const auto& keys : cases) EXPECT_EQ(integer_order(keys), stable_reference(keys)) << keys.size() << " keys";
}

TEST(IntegerOrder, RandomKeysOfEveryWidth) {
    // The fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int bits : {1, 8, 9, 17, 31, 40, 63, 64}) {
        std::vector<std::int64_t> keys(5000);
        for (auto& key : keys) {
            // Shifting by 64 would be undefined, so the full width takes the draw unmasked. For
            // narrower widths about half the keys are moved down by half the range: 8 bits give
            // values from -128 to 255. One-bit keys are nearly all ties among 5000, which tests
            // stability.
            std::uint64_t drawn = bits == 64 ? random() : random() & ((std::uint64_t{1} << bits) - 1);
            key = static_cast<std::int64_t>(drawn) - (bits < 64 && (random() & 1) ? std::int64_t{1} << (bits - 1) : 0);
        }
        EXPECT_EQ(integer_order(keys), stable_reference(keys)) << bits << " bits";
    }
}

}  // namespace
