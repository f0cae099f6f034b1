// The bulk scheduling worker: unless the local VOD API's automatic download
// setting is exactly false, cleans the failed schedules and asks for the
// schedule-all of the cloud location once a week; otherwise looks again every
// hour.
#include <string>

#include "core/guard.hpp"
#include "core/host_errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/requests.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr const char* kLoggerName = "vod.scheduler";
constexpr const char* kLogFormat = "[AUTO-SCHEDULE] %(levelname)s:%(name)s: %(message)s";
constexpr const char* kSettingKey = "automatic_vods_download";

// All times here are in seconds. The settings lookup gives up after 3, and should_download then
// answers false, so a slow API postpones the work by an hour instead of holding up the loop.
constexpr double kSettingTimeout = 3;
// The 300 seconds for each wait are what the timeout message in cleanup_schedules calls "up to 5
// minutes"; change the two together.
constexpr http::Timeouts kCleanupTimeouts{10, 300};
constexpr double kScheduleAllTimeout = 180;

// 3600 is one hour and 604800 is 7 * 86400, seven days. The log texts in one_pass spell out both
// periods by hand, so they have to follow any change here.
constexpr double kDisabledSleep = 3600;
constexpr double kRunSleep = 604800;

std::string body_text(const http::Response& response) {
    return utf8(decode_text(response.body));
}

// A member of a decoded JSON object; any other JSON value is a failure.
py::object member_of_object(py::handle decoded, const char* key, py::handle fallback) {
    if (!PyDict_Check(decoded.ptr())) {
        raise_error(PyExc_TypeError, "expected a JSON object, got " + text(py::type::handle_of(decoded).attr("__name__")));
    }
    return get_or(decoded, key, fallback);
}

py::object should_download(py::object self) {
    http::Request request;
    request.url = settings_query_url(utf8(self.attr("base_url")), kSettingKey);
    request.timeouts = http::Timeouts::both(kSettingTimeout);
    return guarded(
        [&] {
            py::object decoded = fetch_json(request);
            return member_of_object(decoded, kSettingKey, py::bool_(false));
        },
        [&]() -> py::object {
            log(self.attr("logger"), "warning", "Error on get automatic download setting: " + current_failure_text());
            return py::bool_(false);
        });
}

void cleanup_schedules(py::object self, py::object status_value, py::handle module) {
    const std::string status = text(status_value);
    http::Request request;
    request.method = "DELETE";
    // The address is built from the settings at each call, unlike schedule_all, which uses the
    // base_url stored by __init__. For "FAILED" the URL ends in
    // "/schedules/cleanup?status=FAILED".
    request.url = local_vod_api_base(module.attr("settings")) + "/schedules/cleanup?status=" +
                  strict_utf8(py::str(status_value));
    request.timeouts = kCleanupTimeouts;
    py::object logger = self.attr("logger");
    log(logger, "info", "[Cleanup] Starting cleanup for schedules with status '" + status + "'...");
    try {
        http::Response response = fetch(request);
        // An answer that fetch returns with another status, say 204, is logged as an error by the
        // else branch; statuses that arrive as HttpStatusError go to the handlers below.
        if (response.status == 200) {
            py::object decoded;
            try {
                decoded = json_loads(response.body);
            } catch (py::error_already_set& failure) {
                // An undecodable answer counts as a failure of the request.
                if (!failure.matches(PyExc_ValueError)) throw;
                log_with_traceback(logger, "error",
                                   "[Cleanup] Request error while cleaning schedules with status '" + status +
                                       "': " + current_failure_text(),
                                   failure);
                // Leaves normally once the failure is logged, so one_pass still goes on to the
                // schedule-all.
                return;
            }
            py::object message = member_of_object(decoded, "message", py::str("No message returned"));
            log(logger, "info", "[Cleanup] " + text(message));
        } else {
            log(logger, "error", "[Cleanup] HTTP " + std::to_string(response.status) + ": " + body_text(response));
        }
    } catch (const http::HttpStatusError& failure) {
        // A 404 is taken as a local service that does not have this route yet. It is logged as
        // information with a hint to update, not as an error.
        if (failure.response.status == 404) {
            log(logger, "info", "[Cleanup] Schedule Cleanup resource not found. Update 'vod' service and try again.");
        } else {
            log(logger, "error", "[Cleanup] HTTP error " + std::to_string(failure.response.status) + ": " +
                                     body_text(failure.response));
        }
    } catch (const http::TimeoutError&) {
        log(logger, "error",
            "[Cleanup] TIMEOUT while cleaning schedules with status '" + status + "' (waited up to 5 minutes)");
    } catch (const http::RequestError&) {
        log_with_traceback(logger, "error",
                           "[Cleanup] Request error while cleaning schedules with status '" + status +
                               "': " + current_failure_text(),
                           current_failure_as_host());
    }
}

// The warning for a refused schedule-all (404 or 409): the answer's
// "message", or the whole decoded answer, or else its status and raw body.
void warn_refused(py::handle logger, const http::Response& response) {
    std::string detail = guarded(
        [&] {
            py::object decoded = json_loads(response.body);
            return text(member_of_object(decoded, "message", decoded));
        },
        [&] { return std::to_string(response.status) + ": " + body_text(response); });
    log(logger, "warning", "schedule_all HTTP " + detail);
}

py::object schedule_all(py::object self) {
    py::object logger = self.attr("logger");
    log(logger, "info", "Sending schedule all as cloud request");
    http::Request request;
    request.method = "POST";
    request.url = utf8(self.attr("base_url")) + "/schedule-all?location=cloud";
    request.timeouts = http::Timeouts::both(kScheduleAllTimeout);
    return guarded(
        [&]() -> py::object {
            http::Response response = fetch(request);
            if (response.status == 200) {
                py::object decoded = json_loads(response.body);
                log(logger, "info", text(member_of_object(decoded, "message", py::none())));
                return py::bool_(true);
            }
            log(logger, "info", "Schedule all request sent.");
            return py::none();
        },
        [&]() -> py::object {
            // A refusal other than 404 and 409 goes on to the caller unhandled.
            try {
                throw;
            } catch (const http::HttpStatusError& refusal) {
                long status = refusal.response.status;
                if (status != 404 && status != 409) throw;
                warn_refused(logger, refusal.response);
            } catch (...) {
                log(logger, "warning", "Error on schedule vods: " + current_failure_text());
            }
            return py::none();
        });
}

// Runs one round and returns the seconds to wait before the next. The steps are looked up on the
// host object by name, so the methods registered below are the ones that run. What _schedule_all
// returns is not examined: a refusal it has logged is also followed by the seven-day wait.
double one_pass(py::handle self) {
    py::object setting = self.attr("_should_download")();
    if (is_false(setting)) {
        log(self.attr("logger"), "warning", "Automatic schedule all disabled. Skipping for 1 hour.");
        return kDisabledSleep;
    }
    self.attr("_cleanup_schedules")("FAILED");
    self.attr("_schedule_all")();
    py::object logger = self.attr("logger");
    log(logger, "info", "Automatic schedule all has been finished sucessfully.");
    log(logger, "info", "Next check will be run in 7 days.");
    return kRunSleep;
}

}  // namespace

NOLU_VOD_MODULE(bulk_scheduler, m) {
    for (const char* facility : {"logging", "threading", "time"}) py::module_::import(facility);
    m.attr("settings") = py::module_::import("nolu.vod.settings");

    py::object module = m;
    py::object cls = make_class(m, "BulkScheduler");

    def_method(cls, "__init__", [module](py::object self) {
        py::object settings = module.attr("settings");
        settings.attr("init")();
        self.attr("logger") = own_stream_logger(kLoggerName, kLogFormat);
        self.attr("base_url") = host_text(local_vod_api_base(settings));
    });
    def_method(cls, "_should_download", [](py::object self) { return should_download(self); });
    def_method(cls, "_cleanup_schedules",
               [module](py::object self, py::object status) { cleanup_schedules(self, status, module); },
               py::arg("status"));
    def_method(cls, "_schedule_all", [](py::object self) { return schedule_all(self); });
    def_method(cls, "execute", [](py::object self) { run_periodically([&] { return one_pass(self); }); });
    def_method(cls, "start", [](py::object self) { start_thread(self.attr("execute")); });
}
