// The withdrawn-title sweep: once a day asks the node's client for the local
// titles, and has the withdrawn ones (available false-like) deleted. One
// class-wide lock keeps it to one sweep thread per process.
#include <string>

#include "core/gil_yield.hpp"
#include "core/guard.hpp"
#include "core/host_errors.hpp"
#include "core/http_errors.hpp"
#include "core/iterate.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/threads.hpp"
#include "core/values.hpp"
#include "core/worker.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr const char* kLoggerName = "VerifyUnavailableVods";
constexpr const char* kLogFormat = "[REMOVE-UNAVAILABLE] %(levelname)s:%(name)s: %(message)s";
constexpr double kPeriod = 86400;

// Calls `target.name()`, or `target.name(argument)`, through the host's C
// API. The sweep's thread is a daemon thread: when the host ends it inside a
// call at exit, it unwinds through this frame without the GIL, so the frame
// holds no reference of its own across the call (the call's temporaries live
// in host frames, which are not unwound).
py::object call_method(py::handle target, const char* name) {
    return steal(PyObject_CallMethod(target.ptr(), name, nullptr));
}

py::object call_method(py::handle target, const char* name, py::handle argument) {
    return steal(PyObject_CallMethod(target.ptr(), name, "(O)", argument.ptr()));
}

py::object get_vods(py::object self) {
    return guarded(
        [&]() -> py::object {
            py::object client = self.attr("client");
            py::object vods = call_method(client, "local_vods");
            if (truthy(vods)) return vods;
            return py::list();
        },
        [&]() -> py::object {
            log(self.attr("logger"), "warning", "Error fetching vods: " + current_failure_text());
            return py::list();
        });
}

// A walk over the whole local catalogue: it hands the GIL over as it goes.
py::list get_unavailable_vods(py::object self) {
    py::object vods = call_method(self, "get_vods");
    py::list names;
    GilYield yield;
    for_each_item(vods, yield, [&](py::handle record) {
        if (!truthy(get_or(record, "available", py::bool_(true)))) names.append(item(record, "name"));
    });
    return names;
}

// The node's client reports an error status as the shared HTTPError, or as
// another HTTP library's error carrying `response.status_code`.
bool is_http_status_failure(py::handle exc) {
    return checked(PyObject_IsInstance(exc.ptr(), http_error_classes().attr("HTTPError").ptr())) ||
           http_status_of(exc).has_value();
}

void delete_vods(py::object self, py::object vod_ids) {
    py::object logger = self.attr("logger");
    guarded(
        [&] {
            py::object client = self.attr("client");
            call_method(client, "delete", vod_ids);
            log(logger, "info", "Scheduled delete for " + std::to_string(py::len(vod_ids)) + " vod(s).");
        },
        [&] {
            py::object exc = current_failure_as_host();
            if (!is_http_status_failure(exc)) {
                log(logger, "warning", "Unexpected error scheduling delete: " + current_failure_text());
                return;
            }
            py::object response = py::getattr(exc, "response", py::none());
            if (!response.is_none() && py::getattr(response, "status_code", py::none()).equal(py::int_(409))) {
                log(logger, "info", "Delete already scheduled. Another task is running, skipping.");
            } else {
                log(logger, "warning", "HTTP error scheduling delete: " + current_failure_text());
            }
        });
}

void verify_and_schedule(py::object self) {
    py::object logger = self.attr("logger");
    log(logger, "info", "Starting verification task.");
    py::object names = call_method(self, "get_unavailable_vods");
    if (!truthy(names)) {
        log(logger, "info", "No unavailable vods found.");
        return;
    }
    log(logger, "info", "Found " + std::to_string(py::len(names)) + " unavailable vod(s). Scheduling delete.");
    call_method(self, "delete_vods", names);
}

// The lock is taken here, on the starting thread, and given back by the sweep
// thread when its loop ends; a thread that cannot be started gives it back at
// once, so that a later start can succeed.
void start_sweep(py::object self, py::handle cls) {
    py::object lock = cls.attr("LOCK");
    if (!truthy(lock.attr("acquire")(py::arg("blocking") = false))) {
        log(self.attr("logger"), "warning", "Another verification thread is already running.");
        return;
    }
    try {
        start_thread(self.attr("_thread_task"), true);
    } catch (const std::exception&) {
        cls.attr("LOCK").attr("release")();
        throw;
    }
}

void thread_task(py::object self, py::handle cls) {
    try {
        run_periodically([&] {
            call_method(self, "verify_and_schedule");
            log(self.attr("logger"), "info",
                "Verification task completed successfully. The next verification will run in 24 hours.");
            return kPeriod;
        });
    } catch (const std::exception&) {
        // Any failure ends the sweep; the lock goes back first. (A forced
        // unwind at process exit is no std::exception and passes untouched.)
        cls.attr("LOCK").attr("release")();
        throw;
    }
}

}  // namespace

NOLU_VOD_MODULE(withdrawn_sweep, m) {
    m.attr("settings") = py::module_::import("nolu.vod.settings");
    import_names(m, {{"nolu.vod.client", "VodClientAPI"}, {"nolu.vod.client", "Env"}});
    http_error_classes();

    py::object module = m;
    py::object cls = make_class(m, "VerifyUnavailableVods");
    cls.attr("LOCK") = py::module_::import("threading").attr("Lock")();

    def_method(cls, "__init__", [module](py::object self) {
        module.attr("settings").attr("init")();
        py::object env = module.attr("Env")();
        self.attr("env") = env;
        self.attr("client") = module.attr("VodClientAPI")(env);
        self.attr("logger") = own_stream_logger(kLoggerName, kLogFormat);
    });
    def_method(cls, "get_vods", [](py::object self) { return get_vods(self); });
    def_method(cls, "get_unavailable_vods", [](py::object self) { return get_unavailable_vods(self); });
    def_method(cls, "delete_vods", [](py::object self, py::object vod_ids) { delete_vods(self, vod_ids); },
               py::arg("vod_ids"));
    def_method(cls, "verify_and_schedule", [](py::object self) { verify_and_schedule(self); });
    py::handle class_handle = cls;
    def_method(cls, "start_thread", [class_handle](py::object self) { start_sweep(self, class_handle); });
    def_method(cls, "_thread_task", [class_handle](py::object self) { thread_task(self, class_handle); });
}
