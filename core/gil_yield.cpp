#include "gil_yield.hpp"

#include <pybind11/pybind11.h>

namespace nolu::core {

namespace py = pybind11;

GilYield::GilYield() : since_(std::chrono::steady_clock::now()) {
    double seconds = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(2 * seconds));
}

void GilYield::check() {
    auto now = std::chrono::steady_clock::now();
    if (now - since_ < period_) return;
    // A thread that asked for the GIL takes it here: the host makes the
    // releasing thread wait until the other one holds it. A waiting thread
    // asks only after a whole switch interval without a hand-over, so
    // handing over every interval would keep it from ever asking: every two.
    PyThreadState* state = PyEval_SaveThread();
    take_gil_back(state);
    since_ = std::chrono::steady_clock::now();
}

}  // namespace nolu::core
