// Plain records and plain classes as host classes with C++ methods.
//
// A record class takes its fields, in declared order, all required, by
// position or keyword; it stores the values unconverted, compares equal over
// the fields (same class only) and reads as "Name(field=value, ...)".
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::core {

namespace py = pybind11;

class GilYield;

// A plain host class (base `object`) named `name`, placed in `module`.
py::object make_class(py::module_& module, const char* name);

// A record class with the given fields, placed in `module`.
py::object make_record_class(py::module_& module, const char* name, std::vector<std::string> fields);

// Makes records of one record class that make_record_class made, as its
// constructor would, without its argument handling: for passes that build a
// record per title. It serves only the class it was made for, as made: a
// subclass, a class given another __init__, __new__ or __setattr__ or
// another metaclass, or any other class is for the caller to call as its
// rule says (by keyword).
class RecordMaker {
public:
    // Needs the GIL; `own` is the class make_record_class returned.
    explicit RecordMaker(py::handle own);

    // Whether `cls`, the class a rule names as it stands at the call, is the
    // maker's own class, unchanged. Asked before each record: anything a pass calls
    // may have replaced or changed it meanwhile.
    bool serves(py::handle cls) const;

    // A new record of the own class; `values` (borrowed) holds one value per
    // field, in declared order.
    py::object make(PyObject* const* values) const;

    template <class... Values>
    py::object operator()(const Values&... values) const {
        PyObject* given[] = {values.ptr()...};
        if (sizeof...(Values) != field_count_) throw std::invalid_argument("record field count");
        return make(given);
    }

private:
    py::object own_;
    py::object init_;
    py::tuple names_;
    size_t field_count_;
};

// The list a pass returns, gathered in C++ until the pass has made all of it.
// A record that the pass's RecordMaker has just made is held off the cyclic
// collector meanwhile: nothing but this C++ list can reach it, so nothing can
// write a cycle into it, and the collections that the pass's own allocations
// set off need not walk every record made so far again and again. Each goes
// back to the collector as it enters the host list (itself kept from the
// collector until it is full), and on any way out.
class PassRecords {
public:
    PassRecords() = default;
    PassRecords(const PassRecords&) = delete;
    PassRecords& operator=(const PassRecords&) = delete;
    ~PassRecords();

    void reserve(size_t count) { held_.reserve(count); }
    // A record the maker has just made, held by no one else.
    void add_made(py::object record);
    // Any other value, as it is.
    void add(py::object value) { held_.push_back({std::move(value), false}); }
    // The host list of everything added, in order, each record back with the
    // collector.
    py::list finish(GilYield& yield);

private:
    struct Held {
        py::object value;
        bool off_collector;
    };
    std::vector<Held> held_;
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

}  // namespace nolu::core
