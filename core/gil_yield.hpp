// Long loops over host values: hand the GIL to waiting host threads once the
// host's switch interval has passed. A C++ loop runs no bytecode, so the host
// never asks it to let go; without this a pass over a whole catalogue freezes
// every other host thread for its whole length.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "gil.hpp"

namespace nolu::core {

class GilYield {
public:
    // Reads sys.getswitchinterval() once; needs the GIL. Every GilYield of a
    // thread shares the time of its last hand-over, so a pass made of many
    // loops holds the GIL no longer than one loop.
    GilYield();

    // Call once per item. Every `stride` items it reads a monotonic clock and,
    // past its period (two switch intervals since the
    // thread last handed over), releases the GIL and takes it back. The caller must
    // hold its own references across the call: another thread may change any
    // host container meanwhile.
    void operator()() {
        if (++count_ < stride) return;
        count_ = 0;
        check();
    }

    // Hands over at once if the period has passed (for coarse loops).
    void check();

    static constexpr std::uint32_t stride = 32;

private:
    std::chrono::steady_clock::duration period_;
    std::uint32_t count_ = 0;
};

// Drops `list`. A list that nothing but this reference holds is emptied from
// its end `stride` items at a time, handing the GIL over in between: freeing
// a whole catalogue's records at once holds the host as long as building
// them did.
void release_in_pieces(pybind11::object& list, GilYield& yield);

}  // namespace nolu::core
