// The one place that reads the host's private C API. The hosts are CPython
// 3.8 (the node's) and 3.11 (Debian's); each use below says why no public
// call serves, and a host outside that range stops the build here rather
// than at a use that would silently mean something else.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x030C0000
#error "host_private.hpp: the private host API used here is known for CPython 3.8 to 3.11 only"
#endif

namespace nolu::core {

// The full dotted name the import machinery is loading a single-phase
// extension module under (or "__main__" when a launcher set it), null when
// nobody set it. The host hands an entry no other way to learn it before the
// module object exists; 3.12 moved it out of the C API.
inline const char* host_package_context() { return _Py_PackageContext; }

// Whether the cyclic collector tracks `object`: public from 3.9 on, a macro
// of the host's own headers in 3.8.
inline bool host_gc_is_tracked(PyObject* object) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_GC_IsTracked(object);
#else
    return _PyObject_GC_IS_TRACKED(object);
#endif
}

}  // namespace nolu::core
