// JSON through the host's own `json` module (default separators, ASCII
// escapes), so that a document we write or read is the one host code would.
// Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace nolu::core {

namespace py = pybind11;

// json.loads of the bytes taken as UTF-8, undecodable bytes replaced.
py::object json_loads(std::string_view text);
// json.dumps(value), as C++ text.
std::string json_dumps(py::handle value);

}  // namespace nolu::core
