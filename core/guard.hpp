// The one guard around a step that a worker's rules guard, with host code's
// `except Exception` policy: every ordinary failure is handled, and what is
// not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit, a forced
// unwind) goes on to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace nolu::core {

// Runs `step`. On an ordinary failure (a host Exception, or a C++ failure of
// the core's own: HTTP, OS, start errors, allocation) returns `on_failure()`,
// called inside the handler so that current_failure_text() and
// current_failure_as_host() (host_errors.hpp) speak of that failure and
// `throw;` in it lets the same failure go on.
template <class Step, class OnFailure>
auto guarded(Step&& step, OnFailure&& on_failure) -> decltype(step()) {
    try {
        return step();
    } catch (pybind11::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        return on_failure();
    } catch (const std::exception&) {
        return on_failure();
    }
}

}  // namespace nolu::core
