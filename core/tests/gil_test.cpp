/*
 * Checks the two ways C++ work gives up the Python GIL: `without_gil` around a whole callable, and
 * `GilYield` called from inside a loop that otherwise keeps it. The first tests run small lambdas
 * and look at `PyGILState_Check` during and after them. The last one starts a Python ticker
 * thread, keeps this thread busy, and judges by the longest pause between ticks whether the ticker
 * could run.
 */
#include "core/gil.hpp"
#include "core/gil_yield.hpp"

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

using namespace nolu::core;

TEST(WithoutGil, ReleasesForTheWorkAndHoldsItAgainAfter) {
    ASSERT_TRUE(PyGILState_Check());
    // Starts as true, so the later check passes only if the lambda ran and saw the GIL released.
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

namespace {

// Busy C++ work for `seconds`, calling `each` once per item, GIL held.
template <class Each>
void busy_loop(double seconds, Each&& each) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Volatile keeps the additions from being optimised away.
    volatile unsigned long sink = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 100; ++i) sink = sink + i;
        each();
    }
}

// The longest gap between the ticks of a host thread sleeping 10 ms in a loop
// while `work` runs on this thread.
template <class Work>
double longest_tick_gap(Work&& work) {
    namespace py = pybind11;
    // Both scripts run in this dict, so the second one finds `ticks`, `stop` and `ticker` from the
    // first.
    py::dict scope;
    py::exec(R"(
import threading, time
ticks = []
stop = threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.01)
ticker = threading.Thread(target=tick)
ticker.start()
time.sleep(0.05)
)", scope);
    work();
    py::exec(R"(
stop.set()
ticker.join()
gap = max(b - a for a, b in zip(ticks, ticks[1:]))
)", scope);
    return scope["gap"].cast<double>();
}

}  // namespace

TEST(GilYield, LetsAWaitingHostThreadRunDuringALongLoop) {
    double held = longest_tick_gap([] { busy_loop(0.5, [] {}); });
    EXPECT_GT(held, 0.4) << "without hand-over the ticker waits for the whole loop";

    double handed = longest_tick_gap([] {
        GilYield yield;
        busy_loop(0.5, [&] { yield(); });
    });
    // 30 ms is the ticker's 10 ms sleep plus 20 ms of slack.
    EXPECT_LT(handed, 0.03);
    EXPECT_TRUE(PyGILState_Check());
}
