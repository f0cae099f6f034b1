#include "requests.hpp"

#include "json.hpp"
#include "values.hpp"

namespace nolu::core {

http::Response fetch(const http::Request& request) {
    http::Response response = http::send(request);
    http::raise_for_status(response);
    return response;
}

py::object fetch_json(const http::Request& request) { return json_loads(fetch(request).body); }

std::string local_vod_api_base(py::handle settings) {
    return "http://" + text(settings.attr("api_vod_ip")) + ":" + text(settings.attr("api_vod_port"));
}

std::string settings_query_url(const std::string& base, const std::string& key) {
    return base + "/settings?key=" + key;
}

}  // namespace nolu::core
