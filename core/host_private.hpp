/* The one place that reads the host's private C API. The hosts are CPython
 * 3.8 (the node's) and 3.11 (Debian's); each use below says why no public
 * call serves, and a host outside that range stops the build here rather
 * than at a use that would silently mean something else. The launcher is C,
 * so the package context is reached through a C section. */
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03080000 || PY_VERSION_HEX >= 0x030C0000
#error "host_private.hpp: the private host API used here is known for CPython 3.8 to 3.11 only"
#endif

/* The full dotted name the import machinery is loading a single-phase
 * extension module under (or "__main__" when a launcher set it), null when
 * nobody set it. The host hands an entry no other way to learn it before the
 * module object exists, and a launcher no other way to name the module it
 * loads through its entry; 3.12 moved it out of the C API. */
static inline const char* nolu_vod_host_package_context(void) { return _Py_PackageContext; }
static inline void nolu_vod_set_host_package_context(const char* context) { _Py_PackageContext = context; }

#ifdef __cplusplus

namespace nolu::core {

inline const char* host_package_context() { return nolu_vod_host_package_context(); }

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

#endif
