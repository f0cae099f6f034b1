// Stand-in for the node's client module. `Env.priority_sync` comes from the
// settings file (key "priority_sync"); `VodClientAPI` speaks to the local VOD
// API at api_vod_ip:api_vod_port, read from the settings at every request.
// An error status raises the shared HTTPError carrying the response.
#include "core/http.hpp"
#include "core/http_errors.hpp"
#include "core/json.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/requests.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

// Seconds; call() gives this one value to both timeouts of every request.
constexpr double kTimeoutSeconds = 60;

// Importing again returns the module already loaded, so the values that the settings' init last
// stored are the ones read here.
py::object settings() { return py::module_::import("nolu.vod.settings"); }

std::string base_url() {
    py::object s = settings();
    return "http://" + text(s.attr("api_vod_ip")) + ":" + text(s.attr("api_vod_port"));
}

// Sends one request; returns the decoded JSON answer, or None for an empty body.
py::object call(const std::string& method, const std::string& path, py::handle body = py::handle()) {
    http::Request request;
    request.method = method;
    request.url = base_url() + path;
    request.timeouts = http::Timeouts::both(kTimeoutSeconds);
    // A default handle is null and therefore false, so a call without a body sends neither content
    // nor a Content-Type. An empty dict is still a non-null handle and goes out as JSON.
    if (body) {
        request.body = json_dumps(body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    try {
        http::Response response = fetch(request);
        // An empty string is not valid JSON, so it must not reach the decoder.
        if (response.body.empty()) return py::none();
        return json_loads(response.body);
    } catch (const http::RequestError& failure) {
        // This has to throw, since no return value follows it.
        raise_host(failure);
    }
}

}  // namespace

NOLU_VOD_MODULE(client, m) {
    py::object env = make_class(m, "Env");
    // The settings are loaded before priority_sync is copied; the other order would pick up the
    // value of an earlier load. The copy is a snapshot, which a later init does not change.
    def_method(env, "__init__", [](py::object self) {
        py::object s = settings();
        s.attr("init")();
        self.attr("priority_sync") = s.attr("priority_sync");
    });

    py::object api = make_class(m, "VodClientAPI");
    // The env is only kept on the object; the requests take their address from the settings module
    // instead.
    def_method(api, "__init__", [](py::object self, py::object env) { self.attr("env") = env; }, py::arg("env"));
    def_method(api, "priority_vods", [](py::object) { return call("GET", "/vods/priority"); });
    def_method(api, "all", [](py::object) { return call("GET", "/vods"); });
    def_method(api, "locations", [](py::object) { return call("GET", "/vods/locations"); });
    def_method(api, "local_vods", [](py::object) { return call("GET", "/vods/local"); });
    def_method(api, "minimal", [](py::object) { return call("GET", "/vods/minimal"); });
    def_method(api, "availables", [](py::object) { return call("GET", "/vods/availables"); });
    // The titles must be passed as `vods=`; a positional argument is refused. They travel under
    // the "vods" key of the JSON body, while the location is fixed in the query.
    def_method(api, "schedule_local", [](py::object, py::object vods) {
        py::dict body;
        body["vods"] = vods;
        return call("POST", "/schedules?location=local", body);
    }, py::kw_only(), py::arg("vods"));
    // The location goes through str() and is encoded before it joins the URL. No body is sent with
    // this POST.
    def_method(api, "schedule_all", [](py::object, py::object location) {
        return call("POST", "/schedule-all?location=" + http::encode_path_segment(strict_utf8(py::str(location))));
    }, py::arg("location"));
    def_method(api, "delete", [](py::object, py::object names) {
        py::dict body;
        body["names"] = names;
        return call("DELETE", "/vods", body);
    }, py::arg("names"));
}
