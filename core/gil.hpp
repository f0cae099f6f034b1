// Running blocking work with the GIL released.
//
// The GIL is taken back by a plain call, never inside a destructor: a daemon
// thread that tries to take it after finalization has begun is ended by a
// forced unwind, and that unwind must not start inside a noexcept destructor.
#pragma once

#include <Python.h>
#include <pythread.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace nolu::core {

// The host's main thread, noted by the module entry (a GIL-free read later).
inline std::atomic<unsigned long>& main_thread_ident_slot() {
    static std::atomic<unsigned long> ident{0};
    return ident;
}
inline unsigned long main_thread_ident() { return main_thread_ident_slot().load(std::memory_order_relaxed); }

// Takes the GIL back. A thread other than the main one that comes back while
// the host is finalizing (only daemon threads still run then) would be ended
// by a forced unwind that drops its frames' references without the GIL; it
// waits here for the process to end instead.
inline void take_gil_back(PyThreadState* state) {
    if (_Py_IsFinalizing() && PyThread_get_thread_ident() != main_thread_ident()) {
        for (;;) pause();
    }
    PyEval_RestoreThread(state);
}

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
