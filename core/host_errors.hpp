// Host exceptions on the C++ side: the core's C++ failures turned into the
// host's exceptions, and a caught host exception read back, so that a failure
// keeps the host's own type and text wherever it is reported.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "fs.hpp"
#include "process.hpp"

namespace nolu::core {

// The text of the exception being handled in a `catch (py::error_already_set&)`.
std::string error_text(const pybind11::error_already_set& error);
// The host exception instance held by an error_already_set.
pybind11::object error_value(const pybind11::error_already_set& error);

// The host's OSError subclass for the errno (FileNotFoundError, ...), its
// file name decoded as the host decodes paths.
pybind11::object host_os_error(const fs::OsError& failure);
// Raises it.
[[noreturn]] void raise_os_error(const fs::OsError& failure);
[[noreturn]] void raise_os_error(const process::StartError& failure);

// Sets the host error for a failure of the core's own kinds; false when the
// failure is of another kind.
bool set_host_error(std::exception_ptr failure);

// Inside a catch block: the text of the failure being handled, as the
// facility that raised it words it (str() of a host exception, what() of a
// C++ one).
std::string current_failure_text();
// Inside a catch block: the failure being handled as a host exception
// instance (with its traceback when it came from the host).
pybind11::object current_failure_as_host();

// Registers, for the calling module, the translation of the core's C++
// failures (HTTP failures, OS errors, start errors) into host exceptions.
void register_error_translation();

}  // namespace nolu::core
