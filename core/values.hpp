// Reading host values as host code reads them: truth, attributes, items,
// text forms, membership. An exact built-in type is read directly where that
// is all its own protocol could do; anything else goes through its protocol.
// Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace nolu::core {

namespace py = pybind11;

// A text made once and interned, for the keys read per record.
py::object interned(const char* text);
// The same, kept for the life of the process like the host's own interned
// names (a static py::object would be released after the host is gone).
PyObject* kept_interned(const char* text);

// target.<name>, the name made once by the caller.
py::object attribute(py::handle target, py::handle name);

bool truthy(py::handle value);
// value is the host's False itself.
bool is_false(py::handle value);
// The host's text form, str(value), as C++ text.
std::string text(py::handle value);
// The host's repr(value), as C++ text.
std::string repr(py::handle value);
// value[key], with the host's failure (KeyError naming the key for a map).
py::object item(py::handle value, py::handle key);
py::object item(py::handle value, const char* key);
// map.get(key, fallback), as host code writes it. An exact dict is read
// directly (its own get could answer nothing else); any other value that has
// a `get` (a dict subclass, any other mapping) answers through it. A value
// without one (a list, a number, a text) is no map: value[key], with the
// fallback for a KeyError and its other failures going on (the TypeError of a
// list or a number). Nothing else is cleared.
py::object get_or(py::handle map, py::handle key, py::handle fallback);
py::object get_or(py::handle map, const char* key, py::handle fallback);
// How many items a plain list holds, as a size to reserve; 0 for any other value.
inline size_t list_length(py::handle value) {
    return PyList_CheckExact(value.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(value.ptr())) : 0;
}
// key in value
bool contains(py::handle value, py::handle key);
// set.add(value) on a host set (or frozenset being built), with the host's
// TypeError for an unhashable value.
void set_add(py::handle set, py::handle value);

// A text from bytes taken as UTF-8, undecodable bytes replaced.
py::str decode_text(std::string_view bytes);

}  // namespace nolu::core
