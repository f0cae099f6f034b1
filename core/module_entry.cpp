#include "module_entry.hpp"

#include <cstring>

#include "host_errors.hpp"
#include "host_private.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace nolu::core {

pybind11::object import_from(const char* module, const char* name) {
    pybind11::object imported = pybind11::module_::import(module);
    PyObject* value = PyObject_GetAttrString(imported.ptr(), name);
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw pybind11::error_already_set();
}

void import_names(pybind11::module_& target, std::initializer_list<Import> imports) {
    for (const Import& import : imports) target.attr(import.name) = import_from(import.module, import.name);
}
namespace {

constexpr int kModuleInterfaceVersion = 1013;

std::string resolve_name(const char* short_name) {
    const char* context = host_package_context();
    if (context && std::strcmp(context, short_name) != 0) return context;
    return short_name;
}

}  // namespace

PyObject* module_entry(const char* short_name, PyModuleDef& definition, std::string& name,
                       TopLevel top_level) noexcept {
    name = resolve_name(short_name);
    definition = PyModuleDef{PyModuleDef_HEAD_INIT, name.c_str(), nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

    PyObject* raw = PyModule_Create2(&definition, kModuleInterfaceVersion);
    if (!raw) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(modules, name.c_str(), raw) != 0) {
        Py_DECREF(raw);
        return nullptr;
    }
    auto forget = [&] {
        // Keeps the top level's failure while the entry is removed.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyDict_GetItemString(modules, name.c_str()) == raw) PyDict_DelItemString(modules, name.c_str());
        PyErr_Restore(type, value, trace);
        Py_DECREF(raw);
        return nullptr;
    };
    try {
        pybind11::detail::get_internals();
        register_error_translation();
        auto module = pybind11::reinterpret_borrow<pybind11::module_>(raw);
        top_level(module);
    } catch (pybind11::error_already_set& failure) {
        failure.restore();
        return forget();
    } catch (pybind11::builtin_exception& failure) {
        failure.set_error();
        return forget();
    } catch (const std::exception& failure) {
        if (!set_host_error(std::current_exception()))
            PyErr_SetObject(PyExc_RuntimeError, host_text(failure.what()).ptr());
        return forget();
    }
    return raw;
}

}  // namespace nolu::core
