// The host form of HTTP failures: one family of host exception classes per
// process (RequestException, Timeout, ConnectionError, HTTPError with its
// `response`), shared by every module, so catching them works across modules.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "http.hpp"

namespace nolu::core {

namespace py = pybind11;

// The process-wide registry module that holds the classes, made on first use.
py::module_ http_error_classes();

// The host exception instance for a C++ failure of the HTTP client.
py::object to_host_exception(const http::RequestError& failure);
// Sets it as the host's current error and throws py::error_already_set.
[[noreturn]] void raise_host(const http::RequestError& failure);

// The HTTP status carried by a host failure: our HTTPError, or any exception
// with `response.status_code` raised by another HTTP library.
std::optional<long> http_status_of(py::handle exc);

}  // namespace nolu::core
