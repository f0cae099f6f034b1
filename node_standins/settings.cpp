// Stand-in for the node's settings module: the values come from a JSON file,
// $NOLU_VOD_SETTINGS or /usr/local/etc/vod/settings.json; keys missing from
// it, or a missing file, keep the defaults.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/host_errors.hpp"
#include "core/json.hpp"
#include "core/module_entry.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr const char* kDefaultPath = "/usr/local/etc/vod/settings.json";

std::string settings_path() {
    const char* chosen = std::getenv("NOLU_VOD_SETTINGS");
    // A variable that is set but empty counts as not set, so the default path is used.
    return chosen && *chosen ? chosen : kDefaultPath;
}

// Runs both at import and at the start of each load, so the attributes exist even before any file
// is read.
void set_defaults(py::module_& m) {
    m.attr("api_vod_ip") = "127.0.0.1";
    m.attr("api_vod_port") = 8000;
    m.attr("api_peer_vod_ip") = "127.0.0.1";
    m.attr("path_download") = "/var/www/vod/downloads/";
    m.attr("priority_sync") = false;
}

void load(py::module_& m) {
    set_defaults(m);
    std::string path = settings_path();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno == ENOENT) return;
        raise_os_error(fs::OsError(errno, path));
    }
    std::stringstream content;
    content << file.rdbuf();
    py::object values;
    try {
        values = json_loads(content.str());
    } catch (py::error_already_set& failure) {
        // Text that is not JSON; any other failure goes on as it is.
        if (!failure.matches(PyExc_ValueError)) throw;
        raise_error(PyExc_ValueError, "malformed settings file " + utf8(fs_text(path)) + ": " + error_text(failure));
    }
    if (!PyDict_Check(values.ptr()))
        raise_error(PyExc_ValueError, "malformed settings file " + utf8(fs_text(path)) + ": not a JSON object");
    py::dict map = values.cast<py::dict>();
    for (const char* key : {"api_vod_ip", "api_vod_port", "api_peer_vod_ip", "path_download", "priority_sync"}) {
        if (map.contains(key)) m.attr(key) = map[key];
    }
}

}  // namespace

// Importing sets the defaults without touching the file; that waits for init, which Env's
// constructor calls.
NOLU_VOD_MODULE(settings, m) {
    set_defaults(m);
    // Owned: `init` may outlive the module's entry in sys.modules.
    py::object module = m;
    // The attributes are replaced on the same module object, so code holding the module sees the
    // new values, while code that copied a value keeps the old one.
    m.def("init", [module] {
        auto target = py::reinterpret_borrow<py::module_>(module);
        load(target);
    }, "Reads the node's settings file.");
}
