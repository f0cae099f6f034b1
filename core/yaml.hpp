// YAML documents as host values: maps, lists and plain scalars typed as YAML
// does (null, booleans, integers, floats); quoted scalars stay texts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace nolu::core {

namespace py = pybind11;

// Loads the whole document of the file; an empty document gives None.
// A missing or unreadable file raises the host's OSError (FileNotFoundError
// for a missing one); a malformed document raises ValueError naming the file.
py::object yaml_load_file(const std::string& path);
py::object yaml_load(const std::string& text, const std::string& source = "<text>");

}  // namespace nolu::core
