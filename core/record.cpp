#include "record.hpp"

#include "host.hpp"

namespace nolu::core {
namespace {

std::string class_name(py::handle self) {
    return py::type::handle_of(self).attr("__name__").cast<std::string>();
}

py::tuple field_names(py::handle self) {
    return py::type::handle_of(self).attr("__match_args__").cast<py::tuple>();
}

py::tuple field_values(py::handle self) {
    py::tuple names = field_names(self);
    py::tuple values(names.size());
    for (size_t i = 0; i < names.size(); ++i) values[i] = py::getattr(self, names[i]);
    return values;
}

[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

void init_record(py::object self, py::args args, py::kwargs kwargs) {
    py::tuple names = field_names(self);
    std::string name = class_name(self);
    if (args.size() > names.size()) {
        type_error(name + "() takes " + std::to_string(names.size()) + " positional arguments but " +
                   std::to_string(args.size()) + " were given");
    }
    py::dict values;
    for (size_t i = 0; i < args.size(); ++i) values[names[i]] = args[i];
    for (auto [key, value] : kwargs) {
        bool known = false;
        for (auto field : names) known = known || field.equal(key);
        if (!known) type_error(name + "() got an unexpected keyword argument '" + text(key) + "'");
        if (values.contains(key)) type_error(name + "() got multiple values for argument '" + text(key) + "'");
        values[key] = value;
    }
    std::vector<std::string> missing;
    for (auto field : names)
        if (!values.contains(field)) missing.push_back("'" + text(field) + "'");
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
            list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        type_error(name + "() missing " + std::to_string(missing.size()) + " required argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + list);
    }
    for (auto field : names) py::setattr(self, field, values[field]);
}

}  // namespace

py::object make_class(py::module_& module, const char* name) {
    py::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(), namespace_);
    module.attr(name) = cls;
    return cls;
}

py::object make_record_class(py::module_& module, const char* name, std::vector<std::string> fields) {
    py::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    py::tuple names(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) names[i] = py::str(fields[i]);
    namespace_["__match_args__"] = names;
    // Defining __eq__ leaves instances unhashable, as the host does for records.
    namespace_["__eq__"] = py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(), namespace_);

    def_method(cls, "__init__", &init_record);
    def_method(cls, "__eq__", [](py::object self, py::object other) -> py::object {
        if (!py::type::handle_of(other).is(py::type::handle_of(self)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(field_values(self).equal(field_values(other)));
    });
    def_method(cls, "__repr__", [](py::object self) {
        py::tuple names = field_names(self);
        std::string out = class_name(self) + "(";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += text(names[i]) + "=" + nolu::core::repr(py::getattr(self, names[i]));
        }
        return out + ")";
    });
    module.attr(name) = cls;
    return cls;
}

}  // namespace nolu::core
