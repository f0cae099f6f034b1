// YAML documents as host values, as the node's own YAML library (YAML 1.1,
// its safe loader) reads them: maps, lists, and plain scalars typed by its
// implicit rules (null, booleans, integers, floats, dates and times, merge
// keys); quoted scalars stay texts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace nolu::core {

namespace py = pybind11;

// Loads the one document of the file; an empty stream gives None. CR, LF,
// CRLF and NEL are line breaks. A missing or unreadable file raises the
// host's OSError (FileNotFoundError for a missing one); a malformed document,
// or a stream of more than one, raises ValueError naming the file; one nested
// or merged too deep raises RecursionError naming the file.
py::object yaml_load_file(const std::string& path);
py::object yaml_load(const std::string& text, const std::string& source = "<text>");

}  // namespace nolu::core
