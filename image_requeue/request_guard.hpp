// The guarded step of every request of the image requeue's client: sending,
// the status check and decoding the body. Of the ordinary failures the core's
// guard handles, only request failures are the requeue's to log: a time-out
// is told apart from the others (it is one of them, so it is tested first),
// a body that is not JSON counts as a request failure, and every other
// failure goes on unlogged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/guard.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"
#include "core/logging.hpp"

namespace nolu::image_requeue {

namespace py = pybind11;

struct FailureLines {
    const char* timeout;  // logged as it stands
    const char* failure;  // followed by the failure's text
};

enum class OnFailure {
    answer_empty,  // log, then answer an empty list
    let_through,   // log, then let the same failure go on
};

enum class RequestFailure { timeout, other, none };

// Inside a handler: which request failure, if any, is being handled.
inline RequestFailure current_request_failure() {
    try {
        throw;
    } catch (const core::http::TimeoutError&) {
        return RequestFailure::timeout;
    } catch (const core::http::RequestError&) {
        return RequestFailure::other;
    } catch (py::error_already_set& failure) {
        bool undecodable = failure.matches(py::module_::import("json").attr("JSONDecodeError"));
        return undecodable ? RequestFailure::other : RequestFailure::none;
    } catch (const std::exception&) {
        return RequestFailure::none;
    }
}

// Runs `step` (which returns a host value) under the core's guard.
template <class Step>
py::object guarded(Step&& step, const FailureLines& lines, OnFailure on_failure) {
    return core::guarded(std::forward<Step>(step), [&]() -> py::object {
        RequestFailure kind = current_request_failure();
        if (kind == RequestFailure::none) throw;
        py::object log_target = core::logging_module();
        if (kind == RequestFailure::timeout)
            core::log(log_target, "error", lines.timeout);
        else
            core::log(log_target, "error", lines.failure + core::current_failure_text());
        if (on_failure == OnFailure::let_through) throw;
        return py::list();
    });
}

}  // namespace nolu::image_requeue
