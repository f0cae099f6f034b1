#include "record.hpp"

#include "gil_yield.hpp"
#include "host_private.hpp"
#include "ref.hpp"
#include "text.hpp"
#include "values.hpp"

namespace nolu::core {
namespace {

std::string class_name(py::handle self) {
    return utf8(py::type::handle_of(self).attr("__name__"));
}

// The field names of a record class live in the tuple its __init__ is bound
// to (also its __match_args__), interned once when the class is made.
py::tuple field_values(py::handle self, py::handle names) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    py::tuple values(count);
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = py::getattr(self, PyTuple_GET_ITEM(names.ptr(), i));
    return values;
}

[[noreturn]] void type_error(const std::string& message) { raise_error(PyExc_TypeError, message); }

void set_field(py::handle self, py::handle name, py::handle value) {
    checked(PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()));
}

// `args` holds the instance first, then the values given by position.
void init_record(py::handle names, py::handle args, py::handle kwargs) {
    py::handle self = PyTuple_GET_ITEM(args.ptr(), 0);
    const size_t count = static_cast<size_t>(PyTuple_GET_SIZE(names.ptr()));
    const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())) - 1;
    if (given > count) {
        type_error(class_name(self) + "() takes " + std::to_string(count) + " positional arguments but " +
                   std::to_string(given) + " were given");
    }
    auto name_at = [&](size_t i) { return py::handle(PyTuple_GET_ITEM(names.ptr(), i)); };
    auto given_at = [&](size_t i) { return py::handle(PyTuple_GET_ITEM(args.ptr(), i + 1)); };
    const size_t keyword_count = kwargs ? static_cast<size_t>(PyDict_GET_SIZE(kwargs.ptr())) : 0;
    // The common case: every field by position.
    if (given == count && keyword_count == 0) {
        for (size_t i = 0; i < count; ++i) set_field(self, name_at(i), given_at(i));
        return;
    }
    // Also common: the remaining fields exactly by keyword.
    if (given + keyword_count == count) {
        std::vector<PyObject*> values(count, nullptr);
        bool all_found = true;
        for (size_t i = given; i < count && all_found; ++i) {
            values[i] = PyDict_GetItemWithError(kwargs.ptr(), name_at(i).ptr());
            if (!values[i] && PyErr_Occurred()) throw py::error_already_set();
            all_found = values[i] != nullptr;
        }
        if (all_found) {
            for (size_t i = 0; i < count; ++i) set_field(self, name_at(i), i < given ? given_at(i) : py::handle(values[i]));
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
        set_field(self, name_at(i), i < given ? given_at(i) : keywords[name_at(i)]);
}

// __init__ as a plain C function bound to the class's field names (through
// an instance method): records are built by the hundred thousand, and this
// skips a generic dispatcher.
PyObject* record_init(PyObject* names, PyObject* args, PyObject* kwargs) {
    try {
        if (PyTuple_GET_SIZE(args) < 1) {
            PyErr_SetString(PyExc_TypeError, "record __init__ needs its instance");
            return nullptr;
        }
        init_record(names, args, kwargs);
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

// The field names bound to a record class's own __init__; empty when `cls`
// has no such __init__ (no record class, or its __init__ was replaced).
py::object own_field_names(py::handle cls) {
    py::object init = steal(PyObject_GetAttrString(cls.ptr(), "__init__"));
    if (PyCFunction_Check(init.ptr()) && PyCFunction_GET_FUNCTION(init.ptr()) == record_init_definition.ml_meth)
        return py::reinterpret_borrow<py::object>(PyCFunction_GET_SELF(init.ptr()));
    return py::object();
}

PyObject* init_name() {
    static PyObject* const name = kept_interned("__init__");
    return name;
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
    for (size_t i = 0; i < fields.size(); ++i) {
        PyObject* field = steal(PyUnicode_FromString(fields[i].c_str())).release().ptr();
        PyUnicode_InternInPlace(&field);
        PyTuple_SET_ITEM(names.ptr(), i, field);
    }
    namespace_["__match_args__"] = names;
    // Defining __eq__ leaves instances unhashable, as the host does for records.
    namespace_["__eq__"] = py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        name, py::make_tuple(), namespace_);

    py::object function = steal(PyCFunction_New(&record_init_definition, names.ptr()));
    cls.attr("__init__") = steal(PyInstanceMethod_New(function.ptr()));
    def_method(cls, "__eq__", [names](py::object self, py::object other) -> py::object {
        if (!py::type::handle_of(other).is(py::type::handle_of(self)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(field_values(self, names).equal(field_values(other, names)));
    });
    def_method(cls, "__repr__", [names](py::object self) -> py::object {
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

RecordMaker::RecordMaker(py::handle own) : own_(py::reinterpret_borrow<py::object>(own)) {
    auto* type = reinterpret_cast<PyTypeObject*>(own.ptr());
    PyObject* init = PyType_Check(own.ptr()) ? PyDict_GetItemWithError(type->tp_dict, init_name()) : nullptr;
    if (!init && PyErr_Occurred()) throw py::error_already_set();
    py::object names = init ? own_field_names(own) : py::object();
    if (!names) throw std::invalid_argument("RecordMaker: not a record class made by make_record_class");
    init_ = py::reinterpret_borrow<py::object>(init);
    names_ = py::reinterpret_borrow<py::tuple>(names);
    field_count_ = names_.size();
}

bool RecordMaker::serves(py::handle cls) const {
    if (cls.ptr() != own_.ptr()) return false;
    // As made: object.__new__, the generic setter, the record __init__ in
    // its own dictionary, and `type` as its metaclass. The constructor then
    // does exactly what make() does.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr()) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, init_name());
    if (!init && PyErr_Occurred()) throw py::error_already_set();
    return init == init_.ptr();
}

py::object RecordMaker::make(PyObject* const* values) const {
    auto* type = reinterpret_cast<PyTypeObject*>(own_.ptr());
    static PyObject* const no_args = PyTuple_New(0);
    py::object record = steal(type->tp_new(type, no_args, nullptr));
    for (size_t i = 0; i < field_count_; ++i)
        checked(PyObject_GenericSetAttr(record.ptr(), PyTuple_GET_ITEM(names_.ptr(), i), values[i]));
    return record;
}

void PassRecords::add_made(py::object record) {
    if (!host_gc_is_tracked(record.ptr())) return add(std::move(record));
    PyObject_GC_UnTrack(record.ptr());
    held_.push_back({std::move(record), true});
}

py::list PassRecords::finish(GilYield& yield) {
    // Off the collector until it is full, so that no one finds it with
    // empty places at a hand-over.
    py::list list(held_.size());
    PyObject_GC_UnTrack(list.ptr());
    for (size_t i = 0; i < held_.size(); ++i) {
        Held& held = held_[i];
        if (held.off_collector && !host_gc_is_tracked(held.value.ptr())) PyObject_GC_Track(held.value.ptr());
        held.off_collector = false;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), held.value.release().ptr());
        yield();
    }
    held_.clear();
    PyObject_GC_Track(list.ptr());
    return list;
}

PassRecords::~PassRecords() {
    for (Held& held : held_)
        if (held.off_collector && !host_gc_is_tracked(held.value.ptr())) PyObject_GC_Track(held.value.ptr());
}

bool is_own_method(py::handle bound, py::handle self, py::handle method) {
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr()) return false;
    PyObject* function = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
    return PyMethod_GET_FUNCTION(bound.ptr()) == function;
}

}  // namespace nolu::core
