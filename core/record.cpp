#include "record.hpp"

#include "host.hpp"

namespace nolu::core {
namespace {

std::string class_name(py::handle self) {
    return utf8(py::type::handle_of(self).attr("__name__"));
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

[[noreturn]] void type_error(const std::string& message) { raise_error(PyExc_TypeError, message); }

void set_field(py::handle self, py::handle name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

void init_record(py::handle self, py::tuple args, py::handle kwargs) {
    py::tuple names = field_names(self);
    const size_t count = names.size();
    const size_t given = args.size();
    if (given > count) {
        type_error(class_name(self) + "() takes " + std::to_string(count) + " positional arguments but " +
                   std::to_string(given) + " were given");
    }
    auto name_at = [&](size_t i) { return py::handle(PyTuple_GET_ITEM(names.ptr(), i)); };
    // The common case: every field by position.
    if (given == count && (!kwargs || PyDict_GET_SIZE(kwargs.ptr()) == 0)) {
        for (size_t i = 0; i < count; ++i) set_field(self, name_at(i), PyTuple_GET_ITEM(args.ptr(), i));
        return;
    }
    // Also common: the remaining fields exactly by keyword.
    if (kwargs && given + static_cast<size_t>(PyDict_GET_SIZE(kwargs.ptr())) == count) {
        std::vector<PyObject*> values(count, nullptr);
        bool all_found = true;
        for (size_t i = given; i < count && all_found; ++i) {
            values[i] = PyDict_GetItemWithError(kwargs.ptr(), name_at(i).ptr());
            if (!values[i] && PyErr_Occurred()) throw py::error_already_set();
            all_found = values[i] != nullptr;
        }
        if (all_found) {
            for (size_t i = 0; i < count; ++i)
                set_field(self, name_at(i), i < given ? PyTuple_GET_ITEM(args.ptr(), i) : values[i]);
            return;
        }
    }
    py::dict keywords = kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
    for (auto [key, value] : keywords) {
        bool known = false;
        for (size_t i = 0; i < count && !known; ++i) {
            if (name_at(i).equal(key)) {
                known = true;
                if (i < given) type_error(class_name(self) + "() got multiple values for argument '" + text(key) + "'");
            }
        }
        if (!known) type_error(class_name(self) + "() got an unexpected keyword argument '" + text(key) + "'");
    }
    std::vector<std::string> missing;
    for (size_t i = given; i < count; ++i)
        if (!keywords.contains(name_at(i))) missing.push_back("'" + text(name_at(i)) + "'");
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
            list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        type_error(class_name(self) + "() missing " + std::to_string(missing.size()) + " required argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + list);
    }
    for (size_t i = 0; i < count; ++i)
        set_field(self, name_at(i), i < given ? py::handle(PyTuple_GET_ITEM(args.ptr(), i)) : keywords[name_at(i)]);
}

// __init__ as a plain C method (bound through an instance method): records
// are built by the hundred thousand, and this skips a generic dispatcher.
PyObject* record_init(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        Py_ssize_t size = PyTuple_GET_SIZE(args);
        if (size < 1) {
            PyErr_SetString(PyExc_TypeError, "record __init__ needs its instance");
            return nullptr;
        }
        py::handle self = PyTuple_GET_ITEM(args, 0);
        py::tuple rest = py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args, 1, size));
        if (!rest) throw py::error_already_set();
        init_record(self, rest, kwargs);
        Py_RETURN_NONE;
    } catch (py::error_already_set& failure) {
        failure.restore();
        return nullptr;
    } catch (const std::exception& failure) {
        PyErr_SetObject(PyExc_RuntimeError, host_text(failure.what()).ptr());
        return nullptr;
    }
}

PyMethodDef record_init_definition = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_init)),
                                      METH_VARARGS | METH_KEYWORDS, "Sets every field, by position or keyword."};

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

    PyObject* function = PyCFunction_New(&record_init_definition, nullptr);
    if (!function) throw py::error_already_set();
    PyObject* method = PyInstanceMethod_New(function);
    Py_DECREF(function);
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = py::reinterpret_steal<py::object>(method);
    def_method(cls, "__eq__", [](py::object self, py::object other) -> py::object {
        if (!py::type::handle_of(other).is(py::type::handle_of(self)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(field_values(self).equal(field_values(other)));
    });
    def_method(cls, "__repr__", [](py::object self) -> py::object {
        py::tuple names = field_names(self);
        std::string out = class_name(self) + "(";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += text(names[i]) + "=" + nolu::core::repr(py::getattr(self, names[i]));
        }
        return host_text(out + ")");
    });
    module.attr(name) = cls;
    return cls;
}

}  // namespace nolu::core
