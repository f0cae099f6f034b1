// Running blocking work with the GIL released.
//
// The GIL is taken back by a plain call, never inside a destructor: a daemon
// thread that tries to take it after finalization has begun is ended by a
// forced unwind, and that unwind must not start inside a noexcept destructor.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace nolu::core {

// Runs `work` with the GIL released; `work` must touch no host object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    // Only `work` runs inside the try block: taking the GIL back may itself
    // end a daemon thread at exit, and that unwind must not meet the handler.
    if constexpr (std::is_void_v<decltype(work())>) {
        try {
            std::forward<Work>(work)();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
    } else {
        using Result = std::decay_t<decltype(work())>;
        std::optional<Result> result;
        try {
            result.emplace(std::forward<Work>(work)());
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
        PyEval_RestoreThread(state);
        return Result(std::move(*result));
    }
}

}  // namespace nolu::core
