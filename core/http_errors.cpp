#include "http_errors.hpp"

#include "record.hpp"
#include "ref.hpp"
#include "text.hpp"
#include "values.hpp"

namespace nolu::core {
namespace {

constexpr const char* kRegistryName = "_nolu_vod_http_errors";

py::object new_class(py::module_& registry, const char* name, py::handle base, const char* doc) {
    std::string qualified = std::string(kRegistryName) + "." + name;
    py::object result = steal(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
    registry.attr(name) = result;
    return result;
}

}  // namespace

py::module_ http_error_classes() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(kRegistryName)) return modules[kRegistryName].cast<py::module_>();

    // Built under the GIL with no call that could release it, so two modules
    // cannot both build it.
    py::module_ registry = steal<py::module_>(PyModule_New(kRegistryName));
    py::object base = new_class(registry, "RequestException", PyExc_OSError,
                                "A failure of the HTTP client.");
    new_class(registry, "Timeout", base, "Connecting or waiting for data took too long.");
    new_class(registry, "ConnectionError", base, "No connection could be made, or it broke.");
    new_class(registry, "HTTPError", base, "An answer with a status from 400 to 599.");
    registry.attr("Response") =
        make_record_class(registry, "Response", {"status_code", "reason", "text", "url"});
    modules[kRegistryName] = registry;
    return registry;
}

py::object to_host_exception(const http::RequestError& failure) {
    py::module_ classes = http_error_classes();
    py::str message = host_text(failure.what());
    // The argument is typed as the base, so the actual kind is found at run time. Only a status
    // failure has an answer to attach.
    if (auto* status = dynamic_cast<const http::HttpStatusError*>(&failure)) {
        const http::Response& r = status->response;
        // The body is raw bytes from the server, so decode_text replaces what is not UTF-8; an odd
        // body cannot hide the HTTP error behind a decoding error.
        py::object response = classes.attr("Response")(r.status, host_text(r.reason), decode_text(r.body), host_text(r.url));
        py::object exc = classes.attr("HTTPError")(message);
        exc.attr("response") = response;
        return exc;
    }
    py::object exc;
    if (dynamic_cast<const http::TimeoutError*>(&failure)) {
        exc = classes.attr("Timeout")(message);
    } else if (dynamic_cast<const http::ConnectionError*>(&failure)) {
        exc = classes.attr("ConnectionError")(message);
    } else {
        exc = classes.attr("RequestException")(message);
    }
    // Set to None so that host code can read the attribute on each exception made here without
    // testing for it first.
    exc.attr("response") = py::none();
    return exc;
}

void raise_host(const http::RequestError& failure) {
    py::object exc = to_host_exception(failure);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Accepts exceptions of other origins: a missing response or a status_code that is not an integer
// gives nullopt instead of an error.
std::optional<long> http_status_of(py::handle exc) {
    py::object response = py::getattr(exc, "response", py::none());
    if (response.is_none()) return std::nullopt;
    py::object code = py::getattr(response, "status_code", py::none());
    if (!PyLong_Check(code.ptr())) return std::nullopt;
    return code.cast<long>();
}

}  // namespace nolu::core
