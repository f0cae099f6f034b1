// Running blocking work with the GIL released.
//
// The GIL is taken back by a plain call, never inside a destructor: a daemon
// thread that tries to take it after finalization has begun is ended by a
// forced unwind, and that unwind must not start inside a noexcept destructor.
#pragma once

#include <Python.h>

#include <utility>

namespace nolu::core {

// Runs `work` with the GIL released; `work` must touch no host object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            std::forward<Work>(work)();
            PyEval_RestoreThread(state);
        } else {
            auto result = std::forward<Work>(work)();
            PyEval_RestoreThread(state);
            return result;
        }
    } catch (...) {
        // Rethrows everything, forced unwinds included.
        PyEval_RestoreThread(state);
        throw;
    }
}

}  // namespace nolu::core
