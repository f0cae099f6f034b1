/*
 * Converts between host strings and C++ byte strings through CPython's codecs. The encoders share
 * bytes_of, which takes over the encoded object and copies its bytes out. fs_bytes tries the
 * in-place ASCII view first and runs the codec only when that gives nothing, while raise_error
 * builds its message through host_text.
 */
#include "text.hpp"

#include "ref.hpp"

namespace nolu::core {
namespace {

std::string bytes_of(PyObject* encoded) {
    py::bytes bytes = steal<py::bytes>(encoded);
    // The length is passed along, so a zero byte inside the text does not cut the copy short.
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str as_str(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return steal<py::str>(PyObject_Str(value.ptr()));
}

}  // namespace

std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a text, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    return bytes_of(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

py::str host_text(std::string_view text) {
    auto size = static_cast<Py_ssize_t>(text.size());
    // This pass keeps surrogates: ED A0 80 becomes the lone surrogate U+D800. A stray FF fails
    // here and comes back as U+FFFD from the second pass.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, "surrogatepass");
    if (!decoded) {
        // Only a decoding error earns the second try; others, such as a MemoryError, go on to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        decoded = PyUnicode_DecodeUTF8(text.data(), size, "replace");
    }
    return steal<py::str>(decoded);
}

std::string strict_utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a text, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    return bytes_of(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
}

std::optional<std::string_view> ascii_fs_bytes(py::handle value) {
    // Whether the file-system encoding gives every ASCII character its own
    // byte (any encoding a host runs under does; checked once all the same).
    static const bool keeps_ascii = [] {
        std::string ascii;
        for (int c = 1; c < 128; ++c) ascii.push_back(static_cast<char>(c));
        PyObject* encoded =
            PyUnicode_EncodeFSDefault(steal(PyUnicode_DecodeASCII(ascii.data(), static_cast<Py_ssize_t>(ascii.size()), "strict")).ptr());
        if (!encoded) {
            // A failed probe only turns the shortcut off, so its error must not stay pending.
            PyErr_Clear();
            return false;
        }
        bool same = std::string_view(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))) == ascii;
        Py_DECREF(encoded);
        return same;
    }();
    PyObject* text = value.ptr();
    if (!keeps_ascii || !PyUnicode_Check(text)) return std::nullopt;
    checked(PyUnicode_READY(text));
    if (!PyUnicode_IS_ASCII(text)) return std::nullopt;
    // An ASCII string is stored one byte per character, so its length is also its byte count.
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
}

std::string fs_bytes(py::handle value) {
    if (std::optional<std::string_view> ascii = ascii_fs_bytes(value)) return std::string(*ascii);
    return bytes_of(PyUnicode_EncodeFSDefault(as_str(value).ptr()));
}

py::str fs_text(std::string_view bytes) {
    return steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

void raise_error(PyObject* kind, std::string_view message) {
    py::str text = host_text(message);
    // The error state takes its own reference, so `text` may go when the throw unwinds.
    PyErr_SetObject(kind, text.ptr());
    throw py::error_already_set();
}

}  // namespace nolu::core
