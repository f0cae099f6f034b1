#include "core/gil.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace nolu::core;

TEST(WithoutGil, ReleasesForTheWorkAndHoldsItAgainAfter) {
    ASSERT_TRUE(PyGILState_Check());
    bool held_inside = true;
    std::string result = without_gil([&] {
        held_inside = PyGILState_Check();
        return std::string("done");
    });
    EXPECT_FALSE(held_inside);
    EXPECT_EQ(result, "done");
    EXPECT_TRUE(PyGILState_Check());

    int calls = 0;
    without_gil([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(PyGILState_Check());
}

TEST(WithoutGil, ReturnsMoveOnlyValuesAndRethrowsWithTheGilHeld) {
    auto owned = without_gil([] { return std::make_unique<int>(7); });
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 7);

    EXPECT_THROW(without_gil([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
    EXPECT_TRUE(PyGILState_Check());
}
