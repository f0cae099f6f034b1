// Running blocking work with the GIL released, and taking the GIL back.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace nolu::core {

// Takes the GIL back. A daemon thread that waits here while the host begins
// to finalize is ended by the host with a forced unwind; it stops in the
// first of our frames the unwind reaches (forced_unwind.cpp).
inline void take_gil_back(PyThreadState* state) { PyEval_RestoreThread(state); }

// Runs `work` with the GIL released; `work` must touch no host object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    // A failure of `work` goes on with the GIL held again.
    if constexpr (std::is_void_v<decltype(work())>) {
        try {
            std::forward<Work>(work)();
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
    } else {
        using Result = std::decay_t<decltype(work())>;
        std::optional<Result> result;
        try {
            result.emplace(std::forward<Work>(work)());
        } catch (...) {
            take_gil_back(state);
            throw;
        }
        take_gil_back(state);
        return Result(std::move(*result));
    }
}

}  // namespace nolu::core
