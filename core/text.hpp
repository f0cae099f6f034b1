// Text between the host and C++.
//
// C++ text (std::string) carries host text as UTF-8 with lone surrogates
// encoded like any other code point ("surrogatepass"), so every host text
// survives the way into C++ and back unchanged; messages are composed in C++
// and handed back as host text. Where a text becomes bytes for the outside
// world, it is encoded as the host encodes it for that use. Every function
// needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace nolu::core {

namespace py = pybind11;

// The C++ text of a host text; TypeError for any other value.
std::string utf8(py::handle text);
// The host text of a C++ text. Bytes that are no such text (a library's own
// message) are replaced, so this never fails.
py::str host_text(std::string_view text);

// A host text as strict UTF-8 bytes, for a URL: a lone surrogate raises the
// host's UnicodeEncodeError.
std::string strict_utf8(py::handle text);

// A value's text form (str(value)) as a path, as os.fsencode has it: the
// file-system encoding with its error handler, so "\udcff" gives the byte
// 0xff back. A text it cannot encode raises the host's UnicodeEncodeError.
std::string fs_bytes(py::handle value);
// The same bytes of a host text that is plain ASCII, read in place (valid
// while the text lives); nullopt for any other value.
std::optional<std::string_view> ascii_fs_bytes(py::handle value);
// A path or name as host text, as os.fsdecode has it.
py::str fs_text(std::string_view bytes);

// Raises the host exception `kind` with the message as host text.
[[noreturn]] void raise_error(PyObject* kind, std::string_view message);

}  // namespace nolu::core
