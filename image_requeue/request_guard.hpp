// The guarded step of every request of the image requeue's client: sending,
// the status check and decoding the body. A time-out is told apart from the
// other request failures (it is one of them, so it is tested first); a body
// that is not JSON counts as a request failure.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/host.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"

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

inline bool is_json_decode_error(py::error_already_set& error) {
    return error.matches(py::module_::import("json").attr("JSONDecodeError"));
}

// Runs `step` (which returns a host value); failures of other kinds go on unlogged.
template <class Step>
py::object guarded(Step&& step, const FailureLines& lines, OnFailure on_failure) {
    py::object log_target = core::logging_module();
    try {
        return step();
    } catch (const core::http::TimeoutError&) {
        core::log(log_target, "error", lines.timeout);
        if (on_failure == OnFailure::let_through) throw;
    } catch (const core::http::RequestError&) {
        core::log(log_target, "error", lines.failure + core::current_failure_text());
        if (on_failure == OnFailure::let_through) throw;
    } catch (py::error_already_set& error) {
        if (!is_json_decode_error(error)) throw;
        core::log(log_target, "error", lines.failure + core::current_failure_text());
        if (on_failure == OnFailure::let_through) throw;
    }
    return py::list();
}

}  // namespace nolu::image_requeue
