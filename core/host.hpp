// Serves image_requeue and download_verification until their includes name the headers below.
#pragma once

#include "host_errors.hpp"
#include "json.hpp"
#include "logging.hpp"
#include "module_entry.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "values.hpp"

namespace nolu::core {

// To be removed with this header: get_or under the name those two folders call it by.
inline py::object item_or(py::handle map, py::handle key, py::handle fallback) { return get_or(map, key, fallback); }
inline py::object item_or(py::handle map, const char* key, py::handle fallback) { return get_or(map, key, fallback); }

}  // namespace nolu::core
