// The image requeue's own environment, its small client of the VOD API on
// localhost:6000 and of the central VOD API, and the requeue use case.
#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/central_api.hpp"
#include "core/gil_yield.hpp"
#include "core/host.hpp"
#include "core/http.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/requests.hpp"
#include "core/yaml.hpp"
#include "image_requeue/request_guard.hpp"

namespace py = pybind11;
using namespace nolu::core;
using nolu::image_requeue::FailureLines;
using nolu::image_requeue::guarded;
using nolu::image_requeue::OnFailure;

namespace {

constexpr const char* kEngineConfigPath = "/usr/local/etc/vod/engine.yml";
constexpr const char* kNodeIdentityPath = "/etc/nolu/node.uuid";
constexpr const char* kCentralVodApiPort = "5124";
constexpr const char* kInSchedule = "In Schedule";
constexpr double kCatalogueTimeout = 60;
constexpr double kScheduleTimeout = 600;
constexpr double kMinimalTimeout = 600;

// ---- Env ---------------------------------------------------------------------

py::str node_name() {
    utsname names{};
    if (uname(&names) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    PyObject* name = PyUnicode_DecodeFSDefault(names.nodename);
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// The file's first line (an empty text for an empty file), stripped at both ends.
py::object first_line_stripped(const char* path) {
    py::object file = py::module_::import("builtins").attr("open")(path);
    py::object line;
    try {
        line = file.attr("readline")();
    } catch (const std::exception&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return line.attr("strip")();
}

void init_env(py::object self) {
    self.attr("conf") = yaml_load_file(kEngineConfigPath);
    self.attr("origin_host") = item(self.attr("conf"), "origin");
    self.attr("vod_host") = py::str("localhost");
    self.attr("hostname") = node_name();
    self.attr("uuid") = first_line_stripped(kNodeIdentityPath);
    self.attr("vod_api") = py::str(std::string(kCentralVodApiHost) + ":" + kCentralVodApiPort);
}

// The record keys, made once: every record of a catalogue is read by them.
struct Keys {
    PyObject* name;
    PyObject* status;
    PyObject* id_multimedia;
    PyObject* title_metadata;
    // and those of a schedule entry
    PyObject* vod_id;
    PyObject* title_metadata_entry;
};

const Keys& keys() {
    static const Keys made{kept_interned("name"),   kept_interned("status"), kept_interned("id_multimedia"),
                           kept_interned("titleMetadata"), kept_interned("vod_id"), kept_interned("title_metadata")};
    return made;
}

// record[key], or null with the failure cleared.
py::object field_or_null(py::handle record, PyObject* key) {
    PyObject* found;
    if (PyDict_CheckExact(record.ptr())) {
        found = PyDict_GetItemWithError(record.ptr(), key);
        Py_XINCREF(found);
    } else {
        found = PyObject_GetItem(record.ptr(), key);
    }
    if (!found) PyErr_Clear();
    return py::reinterpret_steal<py::object>(found);
}

// Calls `visit(item)` for each item of `values`, holding its own reference to
// each. A plain list is read by position, its length read afresh each time
// (no iterator object made per list); other values are iterated.
template <class Visit>
void for_each_item(py::handle values, Visit&& visit) {
    if (PyList_CheckExact(values.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
            auto value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
            visit(value);
        }
        return;
    }
    for (py::handle value : values) visit(value);
}

// ---- VodClientAPI ------------------------------------------------------------

std::string vod_api_url(py::handle client, const char* path) {
    return "http://" + text(client.attr("env").attr("vod_host")) + ":6000" + path;
}

py::object all(py::object self) {
    http::Request request;
    request.url = vod_api_url(self, "/files");
    request.timeouts = http::Timeouts::both(kCatalogueTimeout);
    return guarded([&] { return fetch_json(request); },
                   FailureLines{"Timeout error in VodClientAPI.all",
                                "Error fetching global vods in VodClientAPI.all: "},
                   OnFailure::answer_empty);
}

py::object missing_images(py::object self) {
    http::Request request;
    request.url = vod_api_url(self, "/vods/verify/missing_images");
    request.timeouts = http::Timeouts::both(kCatalogueTimeout);
    return guarded([&] { return item(fetch_json(request), "missing"); },
                   FailureLines{"Timeout error in VodClientAPI.missing_images",
                                "Error fetching missing images in VodClientAPI.missing_images: "},
                   OnFailure::answer_empty);
}

// Both name schedule_local, as the node's log readers expect.
constexpr FailureLines kScheduleLines{"Timeout error in VodClientAPI.schedule_local",
                                      "Error on scheduling vods in VodClientAPI.schedule_local: "};

void schedule_download_images(py::object self, py::object vods) {
    py::list schedules;
    py::str waiting("WAITING");
    GilYield yield;
    for (py::handle vod : vods) {
        py::dict entry;
        py::object name = item(vod, keys().name);
        py::object metadata = item(vod, keys().title_metadata);
        if (PyDict_SetItem(entry.ptr(), keys().vod_id, name.ptr()) != 0 ||
            PyDict_SetItem(entry.ptr(), keys().title_metadata_entry, metadata.ptr()) != 0 ||
            PyDict_SetItem(entry.ptr(), keys().status, waiting.ptr()) != 0)
            throw py::error_already_set();
        schedules.append(entry);
        yield();
    }
    py::dict body;
    body["schedules"] = schedules;

    http::Request request;
    request.method = "POST";
    request.url = vod_api_url(self, "/schedules?download_type=image-only");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_dumps(body);
    request.timeouts = http::Timeouts::both(kScheduleTimeout);
    guarded([&] { fetch(request); return py::object(py::none()); }, kScheduleLines, OnFailure::let_through);
}

py::object minimal(py::object self) {
    py::object env = self.attr("env");
    http::Request request;
    request.url = "http://" + text(env.attr("vod_api")) + "/info/minimal";
    request.headers.emplace_back("uuid", text(env.attr("uuid")));
    request.headers.emplace_back("hostname", text(env.attr("hostname")));
    request.timeouts = http::Timeouts::both(kMinimalTimeout);
    return guarded([&] { return fetch_json(request); }, kScheduleLines, OnFailure::let_through);
}

// ---- TitleRequeue ------------------------------------------------------------

// `value in values` for a list of values, through a set where the values
// allow it; unhashable values fall back to scanning the list. Other kinds of
// container keep their own `in` (a text's is a substring test).
class Membership {
public:
    explicit Membership(py::handle values) : values_(py::reinterpret_borrow<py::object>(values)) {
        if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) return;
        PyObject* set = PySet_New(values.ptr());
        if (set) {
            set_ = py::reinterpret_steal<py::object>(set);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }

    bool contains(py::handle value) const {
        if (set_) {
            int found = PySet_Contains(set_.ptr(), value.ptr());
            if (found >= 0) return found == 1;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return nolu::core::contains(values_, value);
    }

private:
    py::object values_;
    py::object set_;
};

// Logs `prefix` followed by the text form of `value` on the root logger at
// info level. The text of a whole list is made only when the line would be
// shown; otherwise the module-level call still runs (with the value left to
// the log's own formatting), so an unconfigured log is configured as before.
void info_with_text(py::handle logging, const char* prefix, py::handle value) {
    py::object enabled = logging.attr("root").attr("isEnabledFor")(logging.attr("INFO"));
    if (truthy(enabled)) {
        log(logging, "info", prefix + text(value));
    } else {
        logging.attr("info")(std::string(prefix) + "%s", value);
    }
}

py::list downloadable_vods_for(py::object self, py::object global_vods) {
    py::str in_schedule(kInSchedule);
    py::list downloadables;
    GilYield yield;
    for (py::handle vod : global_vods) {
        py::object status = item(vod, keys().status);
        int differs = PyObject_RichCompareBool(status.ptr(), in_schedule.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) downloadables.append(vod);
        yield();
    }
    return downloadables;
}

py::dict minimal_vods_by_multimedia(py::object self, py::object downloadable_multimedia_ids) {
    py::dict groups;
    py::object minimal_vods = self.attr("vod_client").attr("minimal")();
    GilYield yield;
    for (py::handle record : minimal_vods) {
        yield();
        py::object id = item(record, keys().id_multimedia);
        if (!truthy(id) || !contains(downloadable_multimedia_ids, id)) continue;
        PyObject* found = PyDict_GetItemWithError(groups.ptr(), id.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list members;
            if (PyDict_SetItem(groups.ptr(), id.ptr(), members.ptr()) != 0) throw py::error_already_set();
            found = members.ptr();
        }
        if (PyList_Append(found, record.ptr()) != 0) throw py::error_already_set();
    }
    return groups;
}

// Each missing name -> its place in the list.
py::dict positions_of(const py::list& missing_vods) {
    py::dict position_of;
    for (size_t i = 0; i < missing_vods.size(); ++i) {
        py::int_ place(i);
        if (PyDict_SetItem(position_of.ptr(), PyList_GET_ITEM(missing_vods.ptr(), i), place.ptr()) != 0)
            throw py::error_already_set();
    }
    return position_of;
}

// The place of `name` among the missing names, or -1; an unhashable name
// equals no requested name.
Py_ssize_t position_in(const py::dict& position_of, py::handle name) {
    PyObject* found = PyDict_GetItemWithError(position_of.ptr(), name.ptr());
    if (found) return PyLong_AsSsize_t(found);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return -1;
}

// Each missing name, in order, is served by the first group in the map's
// order that lists it, whose representative is not a direct match and that
// has served no other name. Walking every group for every name costs names
// times groups; an index from each missing name to the groups that list it
// makes the whole walk linear in the size of the minimal catalogue, with the
// same result. A group with a record whose name cannot be read stops the walk
// of any name that reaches it, as a walk over every group would.
py::list representatives_for(const py::list& missing_vods, const py::dict& downloadable_by_multimedia,
                             const py::object& minimal_by_multimedia, const Membership& direct_names) {
    py::list founded;
    if (missing_vods.empty()) return founded;

    GilYield yield;
    py::dict position_of = positions_of(missing_vods);
    size_t missing_count = missing_vods.size();

    std::vector<py::object> representatives;
    std::vector<std::vector<uint32_t>> groups_of(missing_count);  // group positions, in the map's order
    std::vector<py::object> names;
    py::object unreadable_record;
    PyObject* key;
    PyObject* value;
    Py_ssize_t cursor = 0;
    while (PyDict_Next(minimal_by_multimedia.ptr(), &cursor, &key, &value)) {
        auto id = py::reinterpret_borrow<py::object>(key);
        auto members = py::reinterpret_borrow<py::object>(value);
        names.clear();
        for_each_item(members, [&](py::handle record) {
            if (unreadable_record) return;
            py::object name = field_or_null(record, keys().name);
            if (!name) {
                unreadable_record = py::reinterpret_borrow<py::object>(record);
                return;
            }
            names.push_back(std::move(name));
            yield();
        });
        if (unreadable_record) break;

        py::object representative = item(downloadable_by_multimedia, id);
        auto group = static_cast<uint32_t>(representatives.size());
        representatives.push_back(representative);
        if (direct_names.contains(item(representative, keys().name))) continue;

        for (const py::object& name : names) {
            Py_ssize_t place = position_in(position_of, name);
            if (place < 0) continue;
            std::vector<uint32_t>& listing = groups_of[place];
            if (listing.empty() || listing.back() != group) listing.push_back(group);
        }
    }

    std::vector<bool> chosen(representatives.size(), false);
    for (size_t i = 0; i < missing_count; ++i) {
        bool served = false;
        for (uint32_t group : groups_of[i]) {
            if (chosen[group]) continue;
            chosen[group] = true;
            founded.append(representatives[group]);
            served = true;
            break;
        }
        // This name's walk reaches the group whose names cannot be read.
        if (!served && unreadable_record) item(unreadable_record, keys().name);
        yield();
    }
    return founded;
}

// minimal_vods_by_multimedia and the walk of representatives_for in one
// pass over the minimal catalogue, for a requeue that keeps its own grouping:
// each record is read once, in catalogue order, and no group list is made,
// since nothing outside sees them. Same result and failures as the two steps.
py::list representatives_from_minimal(py::handle self, const py::list& missing_vods,
                                      const py::dict& downloadable_by_multimedia,
                                      const py::set& downloadable_multimedia_ids, const Membership& direct_names) {
    struct Group {
        py::object representative;
        bool direct;
        py::object id;  // as first met
    };
    constexpr uint32_t kNoGroup = UINT32_MAX;

    GilYield yield;
    py::dict position_of = positions_of(missing_vods);
    size_t missing_count = missing_vods.size();
    std::vector<Group> groups;
    std::vector<std::pair<size_t, uint32_t>> listings;  // (missing name's place, group) for each listing
    uint32_t cut = kNoGroup;  // the first group, in the map's order, with a name that cannot be read
    py::object unreadable_record;

    // Multimedia ids are plain integers in practice. While every id met is
    // one, a record's group is found by value here, not by comparing host
    // integers spread over the heap; any other id (a float, a bool, a text,
    // a huge number) hands the rest of the pass to the host's own lookups.
    std::unordered_map<long long, uint32_t> group_by_value;  // each id of the set -> its group, once met
    py::dict group_of;  // multimedia id -> its group, once the host's lookups serve
    bool by_value = true;
    auto plain_integer = [](PyObject* value, long long& number) {
        if (!PyLong_CheckExact(value)) return false;
        int overflow = 0;
        number = PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow == 0;
    };
    for (py::handle id : downloadable_multimedia_ids) {
        long long number;
        if (!plain_integer(id.ptr(), number)) {
            by_value = false;
            break;
        }
        group_by_value.emplace(number, kNoGroup);
    }
    auto new_group = [&](py::object id) {
        auto group = static_cast<uint32_t>(groups.size());
        if (!by_value) {
            py::int_ place(group);
            if (PyDict_SetItem(group_of.ptr(), id.ptr(), place.ptr()) != 0) throw py::error_already_set();
        }
        py::object representative = item(downloadable_by_multimedia, id);
        bool direct = direct_names.contains(item(representative, keys().name));
        groups.push_back({std::move(representative), direct, std::move(id)});
        return group;
    };
    auto group_by_host = [&](py::object id) {
        if (by_value) {
            by_value = false;
            for (uint32_t group = 0; group < groups.size(); ++group) {
                py::int_ place(group);
                if (PyDict_SetItem(group_of.ptr(), groups[group].id.ptr(), place.ptr()) != 0)
                    throw py::error_already_set();
            }
        }
        if (!truthy(id) || !contains(downloadable_multimedia_ids, id)) return kNoGroup;
        PyObject* known = PyDict_GetItemWithError(group_of.ptr(), id.ptr());
        if (known) return static_cast<uint32_t>(PyLong_AsUnsignedLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        return new_group(std::move(id));
    };

    py::object minimal_vods = self.attr("vod_client").attr("minimal")();
    for_each_item(minimal_vods, [&](py::handle record) {
        yield();
        py::object id = item(record, keys().id_multimedia);
        uint32_t group;
        long long number;
        if (by_value && plain_integer(id.ptr(), number)) {
            if (number == 0) return;
            auto found = group_by_value.find(number);
            if (found == group_by_value.end()) return;
            if (found->second == kNoGroup) found->second = new_group(id);
            group = found->second;
        } else {
            group = group_by_host(id);
            if (group == kNoGroup) return;
        }
        if (missing_count == 0 || group >= cut) return;
        py::object name = field_or_null(record, keys().name);
        if (!name) {
            cut = group;
            unreadable_record = py::reinterpret_borrow<py::object>(record);
            return;
        }
        if (groups[group].direct) return;
        Py_ssize_t place = position_in(position_of, name);
        if (place >= 0) listings.emplace_back(static_cast<size_t>(place), group);
    });

    py::list founded;
    // Each name's groups in the map's order.
    std::sort(listings.begin(), listings.end());
    std::vector<bool> chosen(groups.size(), false);
    size_t next = 0;
    for (size_t i = 0; i < missing_count; ++i) {
        bool served = false;
        for (; next < listings.size() && listings[next].first == i; ++next) {
            uint32_t group = listings[next].second;
            if (served || group >= cut || chosen[group]) continue;
            chosen[group] = true;
            founded.append(groups[group].representative);
            served = true;
        }
        // This name's walk reaches the group whose names cannot be read.
        if (!served && unreadable_record) item(unreadable_record, keys().name);
        yield();
    }
    release_in_pieces(minimal_vods, yield);
    return founded;
}

// TitleRequeue.minimal_vods_by_multimedia as the module's top level placed
// it (kept for the process's life).
PyObject* own_grouping = nullptr;

bool keeps_own_grouping(py::handle self) {
    return is_own_method(self.attr("minimal_vods_by_multimedia"), self, own_grouping);
}

py::list compliant_vods_pending_reschedule_for(py::object self, py::object vods, py::object downloadables_vods) {
    GilYield yield;
    Membership requested(vods);
    py::list founded_downlodable_vods;
    for (py::handle vod : downloadables_vods) {
        if (requested.contains(item(vod, keys().name))) founded_downlodable_vods.append(vod);
        yield();
    }

    py::dict downloadable_by_multimedia;
    for (py::handle vod : downloadables_vods) {
        py::object id = item(vod, keys().id_multimedia);
        if (truthy(id) && PyDict_SetItem(downloadable_by_multimedia.ptr(), id.ptr(), vod.ptr()) != 0)
            throw py::error_already_set();
        yield();
    }

    py::list founded_names;
    for (py::handle vod : founded_downlodable_vods) founded_names.append(item(vod, keys().name));
    Membership direct_names(founded_names);

    // Missing names in the order of their first appearance, so that the
    // result does not depend on hashing.
    py::list missing_vods;
    py::set seen;
    for (py::handle name : vods) {
        yield();
        int known = PySet_Contains(seen.ptr(), name.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) continue;
        if (PySet_Add(seen.ptr(), name.ptr()) != 0) throw py::error_already_set();
        if (!direct_names.contains(name)) missing_vods.append(name);
    }

    py::set downloadable_multimedia_ids(downloadable_by_multimedia);
    py::list founded_missing_vods;
    if (keeps_own_grouping(self)) {
        founded_missing_vods = representatives_from_minimal(self, missing_vods, downloadable_by_multimedia,
                                                            downloadable_multimedia_ids, direct_names);
    } else {
        py::object found = self.attr("minimal_vods_by_multimedia")(downloadable_multimedia_ids);
        py::dict minimal_by_multimedia(found);
        founded_missing_vods =
            representatives_for(missing_vods, downloadable_by_multimedia, minimal_by_multimedia, direct_names);
    }

    py::object log_target = logging_module();
    info_with_text(log_target, "dev-log: founded_downlodable_vods ", founded_names);
    info_with_text(log_target, "dev-log: founded_missing_vods ", founded_missing_vods);

    py::list result;
    for (py::handle vod : founded_downlodable_vods) result.append(vod);
    for (py::handle vod : founded_missing_vods) result.append(vod);
    return result;
}

py::object execute(py::object self, py::object vods) {
    py::object log_target = logging_module();
    info_with_text(log_target, "dev-log: vods ", vods);
    if (!truthy(vods)) {
        log(log_target, "info", "No vods to reschedule");
        return py::list();
    }
    py::object vod_client = self.attr("vod_client");
    py::object downloadables_vods = self.attr("downloadable_vods_for")(vod_client.attr("all")());
    py::object result = self.attr("compliant_vods_pending_reschedule_for")(vods, downloadables_vods);
    GilYield yield;
    release_in_pieces(downloadables_vods, yield);
    if (!truthy(result)) {
        info_with_text(log_target, "The following vods are not able to be rescheduled: ", vods);
        return py::list();
    }
    vod_client.attr("schedule_download_images")(result);
    return result;
}

}  // namespace

NOLU_VOD_MODULE(title_requeue, m) {
    py::object env = make_record_class(m, "Env", {"origin_host", "vod_host", "hostname", "uuid", "vod_api"});
    def_method(env, "__init__", &init_env);

    py::object client = make_record_class(m, "VodClientAPI", {"env"});
    def_method(client, "all", &all);
    def_method(client, "missing_images", &missing_images);
    def_method(client, "schedule_download_images", &schedule_download_images, py::arg("vods"));
    def_method(client, "minimal", &minimal);

    py::object requeue = make_record_class(m, "TitleRequeue", {"vod_client"});
    def_method(requeue, "execute", &execute, py::arg("vods"));
    def_method(requeue, "downloadable_vods_for", &downloadable_vods_for, py::arg("global_vods"));
    def_method(requeue, "compliant_vods_pending_reschedule_for", &compliant_vods_pending_reschedule_for,
               py::arg("vods"), py::arg("downloadables_vods"));
    own_grouping = def_method(requeue, "minimal_vods_by_multimedia", &minimal_vods_by_multimedia,
                              py::arg("downloadable_multimedia_ids"))
                       .release()
                       .ptr();
}
