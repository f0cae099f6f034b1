#include "host_errors.hpp"

#include "http_errors.hpp"

namespace nolu::core {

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

void register_error_translation() {
    pybind11::register_local_exception_translator([](std::exception_ptr pointer) {
        if (pointer && !set_host_error(pointer)) std::rethrow_exception(pointer);
    });
}

}  // namespace nolu::core
