// Plain records and plain classes as host classes with C++ methods.
//
// A record class takes its fields, in declared order, all required, by
// position or keyword; it stores the values unconverted, compares equal over
// the fields (same class only) and reads as "Name(field=value, ...)".
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace nolu::core {

namespace py = pybind11;

// A plain host class (base `object`) named `name`, placed in `module`.
py::object make_class(py::module_& module, const char* name);

// A record class with the given fields, placed in `module`.
py::object make_record_class(py::module_& module, const char* name, std::vector<std::string> fields);

// Binds `function` as a method of `cls`; its first parameter is `self`.
// (An "__init__" is bound under another record name: pybind11 would take it
// for the constructor of one of its own classes.)
template <class Function, class... Extra>
void def_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
    const char* record_name = std::string_view(name) == "__init__" ? "initialise" : name;
    py::cpp_function method(std::forward<Function>(function), py::name(record_name), py::is_method(cls),
                            extra...);
    py::setattr(cls, name, method);
}

// Binds `function` as a static method of `cls`.
template <class Function, class... Extra>
void def_static(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
    py::cpp_function method(std::forward<Function>(function), py::name(name), py::scope(cls),
                            extra...);
    py::setattr(cls, name, py::staticmethod(method));
}

// Binds `function` as a function of `module`.
template <class Function, class... Extra>
void def_function(py::module_& module, const char* name, Function&& function, const Extra&... extra) {
    module.def(name, std::forward<Function>(function), extra...);
}

}  // namespace nolu::core
