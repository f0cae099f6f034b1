// The download verification worker: once a day it checks every completed
// schedule against the download directory and the VOD database, and puts each
// broken one back to "WAITING" with an alert message that names the reason.
#include <ctime>
#include <optional>
#include <string>

#include "core/fs.hpp"
#include "core/gil.hpp"
#include "core/gil_yield.hpp"
#include "core/guard.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"
#include "core/iterate.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/requests.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr double kRequestTimeout = 1800;
constexpr double kPassPeriod = 86400;
constexpr const char* kTag = "[VOD-CONDUCTOR] - ";

// The read operations answer a failed read with the same empty list as an
// empty answer. They also count their failures here, per thread, so that the
// worker's pass (which runs on one thread) can tell the two apart and never
// reschedule titles on the strength of a read that did not happen.
struct ReadFailures {
    unsigned long vods = 0;
    unsigned long episodes = 0;
};
thread_local ReadFailures read_failures;

py::object settings_of(py::handle module) {
    static PyObject* const settings = kept_interned("settings");
    return attribute(module, settings);
}

void warn(const std::string& message) { log(logging_module(), "warning", message); }

// A failure raised inside this module's C++ code has not passed through any
// host frame yet; it gets the frame of the host code that called the worker,
// so that the logged traceback shows where the pass was running.
py::object with_traceback(py::object exc) {
    if (PyObject* existing = PyException_GetTraceback(exc.ptr())) {
        Py_DECREF(existing);
        return exc;
    }
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) return exc;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    PyTraceBack_Here(frame);
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return py::reinterpret_steal<py::object>(value);
}

// `value`'s text form as one percent-encoded path segment of UTF-8 (a lone
// surrogate raises the host's UnicodeEncodeError). "", "." and ".." would name
// another resource than the one asked for, so they are refused.
std::string path_segment(const char* what, py::handle value) {
    std::string segment = strict_utf8(py::str(value));
    if (segment.empty() || segment == "." || segment == "..")
        raise_error(PyExc_ValueError,
                    std::string(what) + " " + nolu::core::repr(value) + " cannot form one path segment");
    return http::encode_path_segment(segment);
}

std::string api_base(py::handle self) { return text(self.attr("_api_base")()); }

http::Request get_request(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.timeouts = http::Timeouts::both(kRequestTimeout);
    return request;
}

// GET, status check, JSON; a false-like answer becomes a new empty list.
py::object fetch_list(const std::string& url) {
    py::object decoded = fetch_json(get_request(url));
    if (!truthy(decoded)) return py::list();
    return decoded;
}

std::string local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

// A schedule's title name must be a text that can name a directory under the
// download directory and one path segment of the status change.
void require_usable_name(py::handle vod_id) {
    if (!PyUnicode_Check(vod_id.ptr()))
        raise_error(PyExc_TypeError, "vod_id must be a text, not " + text(py::type::handle_of(vod_id).attr("__name__")));
    std::string name = text(vod_id);
    if (name.empty() || name == "." || name == "..")
        raise_error(PyExc_ValueError, "vod_id " + nolu::core::repr(vod_id) + " names no title directory");
}

// The directory of a title or episode: the download directory, read at each
// call, followed by the name. None for a name the file system cannot hold (a
// NUL, or no encoding): no test can examine it. A name that is not a text
// fails here.
std::optional<std::string> title_path(py::handle module, py::handle vod_id) {
    static PyObject* const path_download = kept_interned("path_download");
    py::object path = attribute(settings_of(module), path_download) + vod_id;
    std::string vod_path;
    try {
        vod_path = fs_bytes(path);
    } catch (py::error_already_set& failure) {
        // A name the file system cannot hold: the call could not examine it.
        if (!failure.matches(PyExc_UnicodeEncodeError)) throw;
        return std::nullopt;
    }
    // No directory has a NUL in its name; the call could not examine it.
    if (vod_path.find('\0') != std::string::npos) return std::nullopt;
    return vod_path;
}

// VerifyTitle.check_vod_folder as the module's top level placed it (kept
// for the process's life).
PyObject* own_folder_test = nullptr;

// VerifyTitle.check_vod_folder of our own: the whole path resolved at this
// call, the GIL released while the directory is listed.
bool folder_holds_entry(py::handle module, py::handle vod_id) {
    std::optional<std::string> path = title_path(module, vod_id);
    if (!path) return false;
    try {
        return without_gil([&] { return fs::is_nonempty_directory(*path); });
    } catch (const fs::OsError& failure) {
        raise_os_error(failure);
    }
}

// self.check_vod_folder(vod_id), looked up at each call; our own is called
// without a round through the host.
bool folder_test(py::handle self, py::handle module, py::handle vod_id) {
    static PyObject* const check_vod_folder = kept_interned("check_vod_folder");
    py::object check = attribute(self, check_vod_folder);
    if (is_own_method(check, self, own_folder_test)) return folder_holds_entry(module, vod_id);
    return truthy(check(vod_id));
}

struct Pass {
    py::object self;
    py::object module;
    py::object logger;
    py::object names_in_db;
    py::object series_ids_in_db;
    bool database_read;
    py::dict series_episodes_cache;
    py::set unread_series;  // ids whose episode list could not be read in this pass
};

void reschedule(Pass& pass, py::handle vod_id, const std::string& warning, const std::string& alert) {
    log(pass.logger, "warning", warning);
    pass.self.attr("change_status")(vod_id, "WAITING", host_text(alert));
}

void judge_movie(Pass& pass, py::handle vod_id) {
    if (!folder_test(pass.self, pass.module, vod_id)) {
        reschedule(pass, vod_id,
                   kTag + std::string("Rescheduling ") + text(vod_id) + ": missing local files or directory",
                   "Rescheduled due to missing local files or directory");
    } else if (pass.database_read && !contains(pass.names_in_db, vod_id)) {
        reschedule(pass, vod_id, kTag + std::string("Rescheduling  ") + text(vod_id) + ": missing vod data on database",
                   "Rescheduled due to inconsistencies on database entries");
    }
}

void judge_series(Pass& pass, py::handle vod_id, py::handle id_multimedia) {
    static PyObject* const get_series_episode_names = kept_interned("get_series_episode_names");
    static PyObject* const check_series_on_disk = kept_interned("check_series_on_disk");
    if (!contains(pass.series_episodes_cache, id_multimedia)) {
        unsigned long failures_before = read_failures.episodes;
        py::object episodes = attribute(pass.self, get_series_episode_names)(id_multimedia);
        checked(PyDict_SetItem(pass.series_episodes_cache.ptr(), id_multimedia.ptr(), episodes.ptr()));
        if (read_failures.episodes != failures_before)
            set_add(pass.unread_series, id_multimedia);
    }
    // With its episode list unread, a series can only be judged on its id.
    if (!contains(pass.unread_series, id_multimedia)) {
        py::object episode_names = item(pass.series_episodes_cache, id_multimedia);
        if (!truthy(episode_names)) {
            std::string message = "id_multimedia=" + text(id_multimedia) + " without any episodes on database";
            reschedule(pass, vod_id, kTag + std::string("Rescheduling ") + text(vod_id) + ": " + message,
                       "Reagendado: " + message);
            return;
        }
        py::object missing = attribute(pass.self, check_series_on_disk)(episode_names);
        if (truthy(missing)) {
            reschedule(pass, vod_id, kTag + std::string("Rescheduling serie ") + text(vod_id) + " ",
                       "Rescheduled due to " + std::to_string(py::len(missing)) + " episode(s) missing on local disk");
            return;
        }
    }
    if (pass.database_read && !contains(pass.series_ids_in_db, id_multimedia)) {
        std::string message = "id_multimedia=" + text(id_multimedia) + " not found on database";
        reschedule(pass, vod_id, kTag + std::string("Rescheduled ") + text(vod_id) + ": " + message, "Resc " + message);
    }
}

void judge_schedule(Pass& pass, py::handle schedule) {
    static PyObject* const vod_id_key = kept_interned("vod_id");
    static PyObject* const id_multimedia_key = kept_interned("id_multimedia");
    py::object vod_id = item(schedule, vod_id_key);
    py::object id_multimedia = get_or(schedule, id_multimedia_key, py::none());
    require_usable_name(vod_id);
    if (id_multimedia.is_none())
        judge_movie(pass, vod_id);
    else
        judge_series(pass, vod_id, id_multimedia);
}

// Inside a catch block: the handler's warning for one schedule.
void report_schedule_failure(Pass& pass, py::handle schedule) {
    std::string failure = current_failure_text();
    py::object exc = with_traceback(current_failure_as_host());
    static PyObject* const vod_id_key = kept_interned("vod_id");
    py::object sched_id = PyDict_Check(schedule.ptr()) ? get_or(schedule, vod_id_key, py::str("<sem vod_id>"))
                                                       : py::str("<schedule invalido>");
    log_with_traceback(pass.logger, "warning",
                       kTag + std::string("Erro processando schedule ") + text(sched_id) + ": " + failure, exc);
}

void run_pass(py::object self, py::object module, py::object logger) {
    py::object schedules = self.attr("get_completed_schedules")();
    unsigned long failures_before = read_failures.vods;
    py::object names = self.attr("get_vods_names_in_database")();
    py::object ids = self.attr("get_series_ids_in_database")();
    Pass pass{self, module, logger, names, ids, read_failures.vods == failures_before, py::dict(), py::set()};

    logger.attr("warning")(kTag + std::string("Begin of verification task - %s"), local_time_now());
    if (!pass.database_read)
        log(logger, "warning",
            kTag + std::string("The vod database could not be read: no title is rescheduled for missing "
                               "database entries in this pass"));
    GilYield yield;
    for_each_item(schedules, yield, [&](py::handle schedule) {
        guarded([&] { judge_schedule(pass, schedule); }, [&] { report_schedule_failure(pass, schedule); });
    });
    logger.attr("warning")(kTag + std::string("End of verification task - %s"), local_time_now());
}

}  // namespace

NOLU_VOD_MODULE(storage, m) {
    m.attr("settings") = py::module_::import("nolu.vod.settings");
    py::object module = m;

    py::object cls = make_class(m, "VerifyTitle");

    def_method(cls, "__init__", [module](py::object) { settings_of(module).attr("init")(); });

    // ---- requests to the local VOD API ----

    def_method(cls, "_api_base",
               [module](py::object) { return host_text(local_vod_api_base(settings_of(module))); });

    def_method(cls, "get_vods_in_database", [](py::object self) {
        std::string url = api_base(self) + "/vods";
        return guarded([&] { return fetch_list(url); },
                       []() -> py::object {
                           warn("Error on get info from vod database: " + current_failure_text());
                           ++read_failures.vods;
                           return py::list();
                       });
    });

    def_method(cls, "get_completed_schedules", [](py::object self) {
        std::string url = api_base(self) + "/schedules?status=COMPLETED";
        return guarded([&] { return fetch_list(url); },
                       []() -> py::object {
                           warn(current_failure_text());
                           return py::list();
                       });
    });

    def_method(
        cls, "get_series_episode_names",
        [](py::object self, py::object id_multimedia) {
            std::string id_text = text(id_multimedia);
            std::string url = api_base(self) + "/vods/multimedia/" + path_segment("series id", id_multimedia);
            return guarded(
                [&]() -> py::object {
                    static PyObject* const name_key = kept_interned("name");
                    py::list names;
                    GilYield yield;
                    for_each_item(fetch_list(url), yield, [&](py::handle episode) {
                        py::object name = get_or(episode, name_key, py::none());
                        if (truthy(name)) checked(PyList_Append(names.ptr(), name.ptr()));
                    });
                    return names;
                },
                [&]() -> py::object {
                    warn("Error fetching episodes for id_multimedia=" + id_text + ": " + current_failure_text());
                    ++read_failures.episodes;
                    return py::list();
                });
        },
        py::arg("id_multimedia"));

    def_method(cls, "get_vods_names_in_database", [](py::object self) {
        static PyObject* const name_key = kept_interned("name");
        py::set names;
        GilYield yield;
        for_each_item(self.attr("get_vods_in_database")(), yield, [&](py::handle vod) {
            set_add(names, item(vod, name_key));
        });
        return names;
    });

    def_method(cls, "get_series_ids_in_database", [](py::object self) {
        static PyObject* const id_key = kept_interned("idMultimedia");
        py::set ids;
        GilYield yield;
        for_each_item(self.attr("get_vods_in_database")(), yield, [&](py::handle vod) {
            py::object id = get_or(vod, id_key, py::none());
            if (!id.is_none()) set_add(ids, id);
        });
        return ids;
    });

    def_method(
        cls, "change_status",
        [](py::object self, py::object name_vod, py::object status, py::object alert_message) {
            return guarded(
                [&]() -> py::object {
                    http::Request request;
                    request.method = "PATCH";
                    request.url = api_base(self) + "/schedule/" + path_segment("title name", name_vod);
                    py::dict body;
                    body["status"] = status;
                    body["alert_message"] = alert_message;
                    request.headers = {{"Content-Type", "application/json"}};
                    request.body = json_dumps(body);
                    request.timeouts = http::Timeouts::both(kRequestTimeout);
                    fetch(request);
                    return py::bool_(true);
                },
                []() -> py::object {
                    warn(current_failure_text());
                    return py::bool_(false);
                });
        },
        py::arg("name_vod"), py::arg("status"), py::arg("alert_message") = "");

    // ---- the worker ----

    own_folder_test = def_method(
                          cls, "check_vod_folder",
                          [module](py::object, py::object vod_id) { return folder_holds_entry(module, vod_id); },
                          py::arg("vod_id"))
                          .release()
                          .ptr();

    def_method(
        cls, "check_series_on_disk",
        [module](py::object self, py::object episode_names) {
            py::list missing;
            GilYield yield;
            for_each_item(episode_names, yield, [&](py::handle name) {
                if (!folder_test(self, module, name)) checked(PyList_Append(missing.ptr(), name.ptr()));
            });
            return missing;
        },
        py::arg("episode_names"));

    def_method(cls, "start_thread", [](py::object self) { start_thread(self.attr("verify_complete_list")); });

    def_method(cls, "verify_complete_list", [module](py::object self) {
        basic_config();
        py::object logger = root_logger();
        run_periodically([&] {
            run_pass(self, module, logger);
            return kPassPeriod;
        });
    });
}
