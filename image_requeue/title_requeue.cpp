// The image requeue's own environment, its small client of the VOD API on
// localhost:6000 and of the central VOD API, and the requeue use case.
#include <sys/utsname.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/central_api.hpp"
#include "core/gil_yield.hpp"
#include "core/http.hpp"
#include "core/iterate.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/requests.hpp"
#include "core/values.hpp"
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
    return steal(PyUnicode_DecodeFSDefault(names.nodename));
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
    for_each_item(vods, yield, [&](py::handle vod) {
        py::dict entry;
        py::object name = item(vod, keys().name);
        py::object metadata = item(vod, keys().title_metadata);
        checked(PyDict_SetItem(entry.ptr(), keys().vod_id, name.ptr()));
        checked(PyDict_SetItem(entry.ptr(), keys().title_metadata_entry, metadata.ptr()));
        checked(PyDict_SetItem(entry.ptr(), keys().status, waiting.ptr()));
        checked(PyList_Append(schedules.ptr(), entry.ptr()));
    });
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
// allow it. Values the set cannot hash are compared one by one, as `in` on
// the list compares them; other kinds of container keep their own `in` (a
// text's is a substring test).
class Membership {
public:
    Membership(py::handle values, GilYield& yield) : values_(py::reinterpret_borrow<py::object>(values)) {
        if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) return;
        py::set set;
        bool hashable = true;
        for_each_item(values, yield, [&](py::handle value) {
            if (!hashable || PySet_Add(set.ptr(), value.ptr()) == 0) return;
            // Only the set's own hashing failed; the list's `in` never hashes.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            hashable = false;
        });
        if (hashable) set_ = std::move(set);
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
// the log's own formatting), so an unconfigured log is configured by it, as
// by any module-level call.
void info_with_text(py::handle logging, const char* prefix, py::handle value) {
    py::object enabled = logging.attr("root").attr("isEnabledFor")(logging.attr("INFO"));
    if (truthy(enabled)) {
        log(logging, "info", prefix + text(value));
    } else {
        logging.attr("info")(std::string(prefix) + "%s", value);
    }
}

void append(py::list& list, py::handle value) { checked(PyList_Append(list.ptr(), value.ptr())); }

py::list downloadable_vods_for(py::object self, py::object global_vods) {
    py::str in_schedule(kInSchedule);
    py::list downloadables;
    GilYield yield;
    for_each_item(global_vods, yield, [&](py::handle vod) {
        py::object status = item(vod, keys().status);
        if (checked(PyObject_RichCompareBool(status.ptr(), in_schedule.ptr(), Py_NE))) append(downloadables, vod);
    });
    return downloadables;
}

// Step 5's walk over the minimal catalogue: `group(id, record)` for each
// record whose id is not false-like and is among the ids asked for, in
// catalogue order. Returns the catalogue.
template <class Group>
py::object group_minimal(py::handle self, py::handle downloadable_multimedia_ids, GilYield& yield, Group&& group) {
    py::object minimal_vods = self.attr("vod_client").attr("minimal")();
    for_each_item(minimal_vods, yield, [&](py::handle record) {
        py::object id = item(record, keys().id_multimedia);
        if (truthy(id) && contains(downloadable_multimedia_ids, id)) group(id, record);
    });
    return minimal_vods;
}

// TitleRequeue.minimal_vods_by_multimedia
py::dict minimal_vods_by_multimedia(py::object self, py::object downloadable_multimedia_ids) {
    py::dict groups;
    GilYield yield;
    py::object minimal_vods =
        group_minimal(self, downloadable_multimedia_ids, yield, [&](py::handle id, py::handle record) {
            PyObject* members = PyDict_GetItemWithError(groups.ptr(), id.ptr());
            if (!members) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::list started;
                checked(PyDict_SetItem(groups.ptr(), id.ptr(), started.ptr()));
                members = started.ptr();
            }
            checked(PyList_Append(members, record.ptr()));
        });
    release_in_pieces(minimal_vods, yield);
    return groups;
}

// TitleRequeue.minimal_vods_by_multimedia as the module's top level placed
// it (kept for the process's life).
PyObject* own_grouping = nullptr;

// Step 6: each missing name, in order, walks the entries of the grouping in
// the map's order and takes the first entry that lists it, whose id no
// representative taken so far carries and whose representative is not a
// direct match. An entry is examined (its names and its representative read)
// when a walk first reaches it, so an entry that no walk reaches is never
// read; each entry is examined once, and what it lists is kept in an index
// from each missing name to the entries listing it, so the whole walk costs
// the size of the grouping rather than names times entries.
//
// The entries are a grouping's own items(), or, when the requeue groups the
// minimal catalogue itself, its groups as that step forms them: nobody else
// sees that grouping, so it is kept here instead of in host lists, and the
// name of each plain record (a plain dict holding a plain text, whose read
// runs no code and reads the same then as at the examination) is looked up
// as the catalogue is walked in its own order. Reading every record again
// group by group would cost a second pass over the catalogue in an order its
// memory does not follow.
class RepresentativeWalk {
public:
    RepresentativeWalk(const py::list& missing_vods, const py::dict& downloadable_by_multimedia,
                       const Membership& direct_names, GilYield& yield)
        : missing_(missing_vods),
          downloadable_by_multimedia_(downloadable_by_multimedia),
          direct_names_(direct_names),
          yield_(yield),
          listed_in_(missing_vods.size()) {
        for (size_t place = 0; place < missing_vods.size(); ++place) {
            PyObject* name = PyList_GET_ITEM(missing_vods.ptr(), place);
            checked(PyDict_SetItem(missing_name_.ptr(), name, name));
            place_of_name_.emplace(name, static_cast<Place>(place));
            yield_();
        }
    }

    // The entries of a caller's grouping: its own items(), walked once, whole.
    void take_entries(py::handle grouping) {
        if (missing_.empty()) return;
        for_each_entry(grouping, yield_, [&](py::handle id, py::handle members) {
            entries_.push_back({py::reinterpret_borrow<py::object>(id), py::reinterpret_borrow<py::object>(members)});
        });
    }

    // An entry of the requeue's own grouping: `record` belongs to the group of `id`.
    void group(py::handle id, py::handle record) {
        if (missing_.empty()) return;
        size_t index;
        if (PyObject* known = PyDict_GetItemWithError(entry_of_id_.ptr(), id.ptr())) {
            index = PyLong_AsSize_t(known);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            index = entries_.size();
            py::int_ number(index);
            checked(PyDict_SetItem(entry_of_id_.ptr(), id.ptr(), number.ptr()));
            entries_.push_back({py::reinterpret_borrow<py::object>(id), py::object()});
        }
        Place place = kRead;
        if (PyDict_CheckExact(record.ptr())) {
            PyObject* name = PyDict_GetItemWithError(record.ptr(), keys().name);
            if (name && PyUnicode_CheckExact(name))
                place = place_of(name);
            else if (!name && PyErr_Occurred())
                throw py::error_already_set();
        }
        if (place == kNone) return;
        Entry& entry = entries_[index];
        entry.places.push_back(place);
        if (place == kRead) entry.unread.push_back(py::reinterpret_borrow<py::object>(record));
    }

    // The representatives taken for the missing names, in the order taken.
    py::list run() {
        py::list founded;
        for (size_t place = 0; place < missing_.size(); ++place) {
            if (std::optional<size_t> entry = serving(place)) {
                const Entry& chosen = entries_[*entry];
                set_add(taken_ids_, item(chosen.representative, keys().id_multimedia));
                append(founded, chosen.representative);
            }
            yield_();
        }
        return founded;
    }

private:
    using Place = Py_ssize_t;           // a missing name's place, or:
    static constexpr Place kNone = -1;  // names no missing name
    static constexpr Place kRead = -2;  // read when its entry is examined

    struct Entry {
        py::object id;
        py::object members;  // a caller's entry: its value
        // An own entry: the places its records name, in order (a record that
        // names no missing name left out), and the records to be read at
        // the examination.
        std::vector<Place> places = {};
        std::vector<py::object> unread = {};
        py::object representative = {};  // once examined
    };

    // The first entry, in the map's order, that serves the missing name at `place`.
    std::optional<size_t> serving(size_t place) {
        for (size_t entry : listed_in_[place])
            if (is_free(entry)) return entry;
        while (examined_ < entries_.size()) {
            size_t entry = examined_++;
            examine(entry);
            yield_();
            const std::vector<size_t>& listing = listed_in_[place];
            if (!listing.empty() && listing.back() == entry && is_free(entry)) return entry;
        }
        return std::nullopt;
    }

    bool is_free(size_t entry) const { return !checked(PySet_Contains(taken_ids_.ptr(), entries_[entry].id.ptr())); }

    // Steps 6.1 and 6.5 for one entry, in that order.
    void examine(size_t index) {
        Entry& entry = entries_[index];
        if (entry.members) {
            for_each_item(entry.members, yield_,
                          [&](py::handle record) { entry.places.push_back(place_of(item(record, keys().name))); });
        } else {
            auto record = entry.unread.begin();
            for (Place& place : entry.places)
                if (place == kRead) place = place_of(item(*record++, keys().name));
        }
        entry.representative = item(downloadable_by_multimedia_, entry.id);
        if (direct_names_.contains(item(entry.representative, keys().name))) return;
        for (Place place : entry.places) {
            if (place == kNone) continue;
            std::vector<size_t>& listing = listed_in_[static_cast<size_t>(place)];
            if (listing.empty() || listing.back() != index) listing.push_back(index);
        }
    }

    // Which missing name equals `name`, if any.
    Place place_of(py::handle name) const {
        if (PyObject* found = PyDict_GetItemWithError(missing_name_.ptr(), name.ptr()))
            return place_of_name_.at(found);
        if (!PyErr_Occurred()) return kNone;
        // Only the index's own hashing failed: the rule's `in` compares.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        for (size_t place = 0; place < missing_.size(); ++place)
            if (checked(PyObject_RichCompareBool(name.ptr(), PyList_GET_ITEM(missing_.ptr(), place), Py_EQ)))
                return static_cast<Place>(place);
        return kNone;
    }

    const py::list& missing_;
    const py::dict& downloadable_by_multimedia_;
    const Membership& direct_names_;
    GilYield& yield_;
    py::dict missing_name_;  // each missing name -> itself, as held by `missing_`
    std::unordered_map<PyObject*, Place> place_of_name_;  // ... -> its place
    std::vector<std::vector<size_t>> listed_in_;  // per missing name: the examined entries listing it
    std::vector<Entry> entries_;
    py::dict entry_of_id_;  // the own grouping's ids -> their entries
    size_t examined_ = 0;
    py::set taken_ids_;
};

// Drops `grouping`. A plain dict that nothing but this reference holds is
// emptied entry by entry, each list of records released in pieces, handing
// the GIL over in between: it may hold a whole minimal catalogue.
void release_grouping(py::object& grouping, GilYield& yield) {
    static PyObject* const popitem = kept_interned("popitem");
    PyObject* held = grouping.ptr();
    if (held && PyDict_CheckExact(held) && Py_REFCNT(held) == 1) {
        while (PyDict_GET_SIZE(held) > 0) {
            py::object members;
            {
                py::object entry = steal(PyObject_CallMethodObjArgs(held, popitem, nullptr));
                members = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
            }
            release_in_pieces(members, yield);
            yield();
        }
    }
    grouping = py::object();
}

py::list compliant_vods_pending_reschedule_for(py::object self, py::object vods, py::object downloadables_vods) {
    static PyObject* const grouping_step = kept_interned("minimal_vods_by_multimedia");
    GilYield yield;
    Membership requested(vods, yield);
    py::list founded_downlodable_vods;
    for_each_item(downloadables_vods, yield, [&](py::handle vod) {
        if (requested.contains(item(vod, keys().name))) append(founded_downlodable_vods, vod);
    });

    py::dict downloadable_by_multimedia;
    for_each_item(downloadables_vods, yield, [&](py::handle vod) {
        py::object id = item(vod, keys().id_multimedia);
        if (truthy(id)) checked(PyDict_SetItem(downloadable_by_multimedia.ptr(), id.ptr(), vod.ptr()));
    });

    py::list founded_names;
    for_each_item(founded_downlodable_vods, yield,
                  [&](py::handle vod) { append(founded_names, item(vod, keys().name)); });
    Membership direct_names(founded_names, yield);

    // Missing names in the order of their first appearance, so that the
    // result does not depend on hashing.
    py::list missing_vods;
    py::set seen;
    for_each_item(vods, yield, [&](py::handle name) {
        if (checked(PySet_Contains(seen.ptr(), name.ptr()))) return;
        set_add(seen, name);
        if (!direct_names.contains(name)) append(missing_vods, name);
    });

    py::set downloadable_multimedia_ids(downloadable_by_multimedia);
    py::list founded_missing_vods;
    py::object catalogue;  // the minimal catalogue, when the own grouping walked it
    py::object grouping;   // a caller's grouping
    {
        RepresentativeWalk walk(missing_vods, downloadable_by_multimedia, direct_names, yield);
        py::object step = attribute(self, grouping_step);
        if (is_own_method(step, self, own_grouping)) {
            catalogue = group_minimal(self, downloadable_multimedia_ids, yield,
                                      [&](py::handle id, py::handle record) { walk.group(id, record); });
        } else {
            grouping = step(downloadable_multimedia_ids);
            walk.take_entries(grouping);
        }
        founded_missing_vods = walk.run();
    }
    release_in_pieces(catalogue, yield);
    release_grouping(grouping, yield);

    py::object log_target = logging_module();
    info_with_text(log_target, "dev-log: founded_downlodable_vods ", founded_names);
    info_with_text(log_target, "dev-log: founded_missing_vods ", founded_missing_vods);

    py::list result;
    for_each_item(founded_downlodable_vods, yield, [&](py::handle vod) { append(result, vod); });
    for_each_item(founded_missing_vods, yield, [&](py::handle vod) { append(result, vod); });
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
