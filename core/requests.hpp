// The steps most requests share: send, apply the status check, decode JSON;
// and the local VOD API's address and settings query.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "http.hpp"

namespace nolu::core {

namespace py = pybind11;

// Sends (GIL released) and applies the status check; C++ failures of http.hpp.
http::Response fetch(const http::Request& request);
// As `fetch`, then decodes the body with the host's json (a body that is not
// JSON raises the host's JSONDecodeError, a ValueError).
py::object fetch_json(const http::Request& request);

// "http://" + str(settings.api_vod_ip) + ":" + str(settings.api_vod_port),
// read from the node's settings module at this call.
std::string local_vod_api_base(py::handle settings);
// The local VOD API's settings query: base + "/settings?key=" + key, the key
// inserted unchanged.
std::string settings_query_url(const std::string& base, const std::string& key);

}  // namespace nolu::core
