#include "gil_yield.hpp"

#include <pybind11/pybind11.h>

#include "ref.hpp"

namespace nolu::core {

namespace py = pybind11;

namespace {

// When this thread last let the GIL go from a long loop.
std::chrono::steady_clock::time_point& last_hand_over() {
    thread_local std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now();
    return when;
}

}  // namespace

GilYield::GilYield() {
    double seconds = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
    // A waiting thread asks for the GIL only after a whole switch interval
    // without a hand-over, and a hand-over nobody asked for restarts its
    // count: handing over every interval would keep it from ever asking.
    // Every two intervals measured best (the waiter's wake-up is not free).
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(2 * seconds));
}

void GilYield::check() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_hand_over() < period_) return;
    // A thread that asked for the GIL takes it here: the host makes the
    // releasing thread wait until the other one holds it.
    PyThreadState* state = PyEval_SaveThread();
    take_gil_back(state);
    last_hand_over() = std::chrono::steady_clock::now();
}

void release_in_pieces(py::object& list, GilYield& yield) {
    PyObject* held = list.ptr();
    if (held && PyList_CheckExact(held) && Py_REFCNT(held) == 1) {
        for (Py_ssize_t size = PyList_GET_SIZE(held); size > 0; size = PyList_GET_SIZE(held)) {
            Py_ssize_t from = size > static_cast<Py_ssize_t>(GilYield::stride) ? size - GilYield::stride : 0;
            checked(PyList_SetSlice(held, from, size, nullptr));
            yield.check();
        }
    }
    list = py::object();
}

}  // namespace nolu::core
