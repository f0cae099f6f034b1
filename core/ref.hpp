// Results of the host's C API as owned references, or the host's own error.
// Every call into the C API that can fail goes through one of these, so a
// failure is never dropped and never read twice.
#pragma once

#include <pybind11/pybind11.h>

namespace nolu::core {

// Owns the new reference a host call returned; a null result raises the
// error the host set. `Object` names what the call is known to return
// (pybind11::str for a text maker), unchecked as reinterpret_steal is.
template <class Object = pybind11::object>
inline Object steal(PyObject* result) {
    if (!result) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<Object>(result);
}

// A host call's status: -1 (or any negative value) raises the error it set.
inline int checked(int status) {
    if (status < 0) throw pybind11::error_already_set();
    return status;
}

}  // namespace nolu::core
