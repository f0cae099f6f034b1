// Plain records and plain classes as host classes with C++ methods.
//
// A record class takes its fields, in declared order, all required, by
// position or keyword; it stores the values unconverted, compares equal over
// the fields (same class only) and reads as "Name(field=value, ...)".
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::core {

namespace py = pybind11;

// A plain host class (base `object`) named `name`, placed in `module`.
py::object make_class(py::module_& module, const char* name);

// A record class with the given fields, placed in `module`.
py::object make_record_class(py::module_& module, const char* name, std::vector<std::string> fields);

// Makes records of one record class (or a subclass) from their field values,
// as the class's own constructor would, without its argument handling: for
// passes that build a record per title. A class whose construction was
// changed (another __init__, __new__ or __setattr__) is called instead.
// A record made of plain values alone (texts, numbers, None) is left out of
// the host's cyclic collector, as the host does with a dict of such values,
// until an attribute set on it holds a container: a pass that keeps a
// record per title then sets off no full collection.
class RecordMaker {
public:
    // Needs the GIL. Empty when `cls` is no record class (or its __init__
    // was replaced): callers then build as they would without it.
    static std::optional<RecordMaker> of(py::handle cls);

    // A new record; `values` (borrowed) holds one value per field, in order.
    py::object make(PyObject* const* values) const;

    template <class... Values>
    py::object operator()(const Values&... values) const {
        PyObject* given[] = {values.ptr()...};
        if (sizeof...(Values) != field_count_) throw std::invalid_argument("record field count");
        return make(given);
    }

private:
    RecordMaker(py::handle cls, py::tuple names);

    py::object cls_;
    size_t field_count_;
    py::tuple names_;
    bool direct_;
    bool untracks_;
};

// Binds `function` as a method of `cls`; its first parameter is `self`.
// (An "__init__" is bound under another record name: pybind11 would take it
// for the constructor of one of its own classes.) Returns the method as
// placed on the class, for `is_own_method`.
template <class Function, class... Extra>
py::object def_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
    const char* record_name = std::string_view(name) == "__init__" ? "initialise" : name;
    py::cpp_function method(std::forward<Function>(function), py::name(record_name), py::is_method(cls),
                            extra...);
    py::setattr(cls, name, method);
    return method;
}

// Whether `bound` (an attribute read of `self`) is `method`, as def_method
// returned it, bound to `self`: neither the instance, nor its class, nor a
// subclass replaced it. A pass that may skip its own method when nobody
// replaced it asks this once.
bool is_own_method(py::handle bound, py::handle self, py::handle method);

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
