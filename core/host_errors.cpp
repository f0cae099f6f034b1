#include "host_errors.hpp"

#include "http_errors.hpp"
#include "text.hpp"
#include "values.hpp"

namespace nolu::core {

std::string error_text(const py::error_already_set& error) { return text(error.value()); }

py::object error_value(const py::error_already_set& error) {
    return py::reinterpret_borrow<py::object>(error.value());
}

py::object host_os_error(const fs::OsError& failure) {
    // The C API call reads the global errno, so the saved code is put back directly before it,
    // with nothing between that could overwrite it. ENOENT, for example, yields FileNotFoundError.
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
    // Constructing error_already_set fetches and clears the pending error, so the function returns
    // the exception without leaving it raised.
    return error_value(pybind11::error_already_set());
}

void raise_os_error(const fs::OsError& failure) {
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
    throw pybind11::error_already_set();
}

void raise_os_error(const process::StartError& failure) {
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.program.c_str());
    throw pybind11::error_already_set();
}

bool set_host_error(std::exception_ptr pointer) {
    try {
        std::rethrow_exception(pointer);
    } catch (const http::RequestError& failure) {
        py::object exc = to_host_exception(failure);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        return true;
    } catch (const fs::OsError& failure) {
        errno = failure.error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
        return true;
    } catch (const process::StartError& failure) {
        errno = failure.error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.program.c_str());
        return true;
    } catch (...) {
        return false;
    }
}

std::string current_failure_text() {
    try {
        throw;
    } catch (const py::error_already_set& failure) {
        return text(failure.value());
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

py::object current_failure_as_host() {
    try {
        throw;
    } catch (const py::error_already_set& failure) {
        py::object value = py::reinterpret_borrow<py::object>(failure.value());
        // The traceback is held beside the exception, so it is attached to the instance, which is
        // all the caller receives.
        if (failure.trace()) PyException_SetTraceback(value.ptr(), failure.trace().ptr());
        return value;
    } catch (const std::exception&) {
        // Kinds that set_host_error does not know set no host error, so they become a RuntimeError
        // carrying what(). Either way an error is pending for the fetch below.
        if (!set_host_error(std::current_exception())) {
            try {
                throw;
            } catch (const std::exception& other) {
                PyErr_SetObject(PyExc_RuntimeError, host_text(other.what()).ptr());
            }
        }
        py::error_already_set fetched;
        return py::reinterpret_borrow<py::object>(fetched.value());
    }
}

void register_error_translation() {
    pybind11::register_local_exception_translator([](std::exception_ptr pointer) {
        // Rethrowing passes an unknown kind on to the next translator; returning normally would
        // tell pybind11 that the error is set.
        if (pointer && !set_host_error(pointer)) std::rethrow_exception(pointer);
    });
}

}  // namespace nolu::core
