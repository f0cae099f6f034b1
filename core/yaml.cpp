#include "yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs.hpp"
#include "host_errors.hpp"

namespace nolu::core {
namespace {

bool any_of(const std::string& value, std::initializer_list<const char*> options) {
    for (const char* option : options)
        if (value == option) return true;
    return false;
}

// Plain scalars are typed by a single forward scan of each form: a value may
// be any length, and a backtracking matcher recurses once per character.
struct Scan {
    std::string_view text;
    size_t at = 0;

    bool done() const { return at == text.size(); }
    bool take(char c) {
        if (at < text.size() && text[at] == c) return ++at, true;
        return false;
    }
    bool take_sign() { return take('-') || take('+'); }
    // One or more characters that `accept` allows.
    template <typename Accept>
    bool take_run(Accept accept) {
        size_t start = at;
        while (at < text.size() && accept(text[at])) ++at;
        return at > start;
    }
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_(char c) { return digit(c) || c == '_'; }
bool octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_(char c) { return digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(0|[1-9][0-9_]*)
bool is_decimal(std::string_view text) {
    Scan s{text};
    s.take_sign();
    if (s.take('0')) return s.done();
    if (s.done() || !digit(text[s.at])) return false;
    s.take_run(digit_);
    return s.done();
}

// [-+]?0x[0-9a-fA-F_]+
bool is_hexadecimal(std::string_view text) {
    Scan s{text};
    s.take_sign();
    return s.take('0') && s.take('x') && s.take_run(hex_) && s.done();
}

// [-+]?0o?[0-7_]+
bool is_octal(std::string_view text) {
    Scan s{text};
    s.take_sign();
    if (!s.take('0')) return false;
    s.take('o');
    return s.take_run(octal_) && s.done();
}

// [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
bool is_real(std::string_view text) {
    Scan s{text};
    s.take_sign();
    if (s.take('.')) {
        if (!s.take_run(digit)) return false;
    } else {
        if (s.done() || !digit(text[s.at])) return false;
        s.take_run(digit_);
        if (s.take('.')) s.take_run(digit_);
    }
    if (s.take('e') || s.take('E')) {
        s.take_sign();
        if (!s.take_run(digit)) return false;
    }
    return s.done();
}

// The host's own conversions: an integer longer than the host allows
// (sys.get_int_max_str_digits) is the host's ValueError.
py::object host_int(const std::string& text, int base) {
    PyObject* result = PyLong_FromString(text.c_str(), nullptr, base);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Strict UTF-8, as the host reads a text file: other bytes are the host's
// UnicodeDecodeError.
py::object host_text(const std::string& text) {
    PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object host_float(const std::string& text) {
    PyObject* result = PyFloat_FromString(py::str(text).ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object plain_scalar(const std::string& value) {
    if (any_of(value, {"", "~", "null", "Null", "NULL"})) return py::none();
    if (any_of(value, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return py::bool_(true);
    if (any_of(value, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return py::bool_(false);

    std::string digits;
    for (char c : value)
        if (c != '_') digits.push_back(c);
    if (is_decimal(value)) return host_int(digits, 10);
    if (is_hexadecimal(value)) return host_int(digits, 16);
    if (is_octal(value)) {
        auto at = digits.find("0o");
        if (at != std::string::npos) digits.erase(at, 2);
        return host_int(digits, 8);
    }
    if (is_real(value)) return host_float(digits);
    if (any_of(value, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return py::float_(HUGE_VAL);
    if (any_of(value, {"-.inf", "-.Inf", "-.INF"})) return py::float_(-HUGE_VAL);
    if (any_of(value, {".nan", ".NaN", ".NAN"})) return py::float_(NAN);
    return host_text(value);
}

// A document's failure, told with the place in it.
struct DocumentError {
    YAML::Mark mark;
    std::string message;
};

// Builds host values from the node graph. yaml-cpp makes an alias the very
// node it names, so each node is built once and the same host object stands
// at every alias, as the host's YAML library does: nested aliases stay as
// small as the text, and an alias inside its own anchor gives a container
// that holds itself.
class Builder {
public:
    py::object build(const YAML::Node& node) {
        if (Built* known = find(node)) return known->object;
        switch (node.Type()) {
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                return py::none();
            case YAML::NodeType::Scalar: {
                py::object value = scalar(node);
                remember(node, value).building = false;
                return value;
            }
            case YAML::NodeType::Sequence: {
                py::list items;
                remember(node, items);
                for (const auto& element : node) items.append(build(element));
                find(node)->building = false;
                return items;
            }
            case YAML::NodeType::Map: {
                py::dict items;
                remember(node, items);
                fill_mapping(node, items);
                find(node)->building = false;
                return items;
            }
        }
        return py::none();
    }

private:
    struct Built {
        YAML::Node node;
        py::object object;
        bool building = true;
    };
    // By position in the text, then by identity: only the nodes made at
    // one position (an alias's target and a few empty values) share a key.
    std::unordered_multimap<int, Built> built_;

    Built* find(const YAML::Node& node) {
        auto [first, last] = built_.equal_range(node.Mark().pos);
        for (auto it = first; it != last; ++it)
            if (it->second.node.is(node)) return &it->second;
        return nullptr;
    }
    Built& remember(const YAML::Node& node, py::object object) {
        return built_.emplace(node.Mark().pos, Built{node, std::move(object)})->second;
    }

    static py::object scalar(const YAML::Node& node) {
        // yaml-cpp tags a quoted scalar "!", a plain one "?".
        const std::string& tag = node.Tag();
        bool quoted = tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str";
        try {
            return quoted ? host_text(node.Scalar()) : plain_scalar(node.Scalar());
        } catch (py::error_already_set& failure) {
            if (!failure.matches(PyExc_ValueError)) throw;
            throw DocumentError{node.Mark(), py::str(failure.value())};
        }
    }

    static bool is_merge_key(const YAML::Node& key) {
        return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
    }

    // The mappings that `<<: *a` or `<<: [*a, *b]` brings in: they come
    // before the mapping's own keys, and an earlier one in a list wins.
    void merged_into(const YAML::Node& value, std::vector<py::dict>& sources) {
        auto mapping = [&](const YAML::Node& node) {
            if (!node.IsMap()) throw DocumentError{node.Mark(), "a merge key takes a mapping or a list of mappings"};
            // A mapping still being built is not yet what it will hold.
            if (Built* known = find(node); known && known->building)
                throw DocumentError{node.Mark(), "a merge key names a mapping that holds it"};
            return py::reinterpret_borrow<py::dict>(build(node));
        };
        if (value.IsSequence()) {
            std::vector<py::dict> listed;
            for (const auto& element : value) listed.push_back(mapping(element));
            sources.insert(sources.end(), listed.rbegin(), listed.rend());
        } else {
            sources.push_back(mapping(value));
        }
    }

    void fill_mapping(const YAML::Node& node, py::dict& items) {
        std::vector<py::dict> sources;
        for (const auto& entry : node)
            if (is_merge_key(entry.first)) merged_into(entry.second, sources);
        for (const auto& source : sources)
            for (auto [key, value] : source) items[key] = value;
        for (const auto& entry : node) {
            if (is_merge_key(entry.first)) continue;
            py::object key = build(entry.first);
            if (PyObject_Hash(key.ptr()) == -1) {
                PyErr_Clear();
                throw DocumentError{entry.first.Mark(), "found unhashable key"};
            }
            items[key] = build(entry.second);
        }
    }
};

std::string place(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

}  // namespace

py::object yaml_load(const std::string& text, const std::string& source) {
    YAML::Node document;
    try {
        document = YAML::Load(text);
    } catch (const YAML::Exception& failure) {
        throw py::value_error(source + ": " + failure.what());
    }
    try {
        return Builder().build(document);
    } catch (const DocumentError& failure) {
        throw py::value_error(source + ": " + place(failure.mark) + failure.message);
    }
}

py::object yaml_load_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) raise_os_error(fs::OsError(errno, path));
    std::stringstream content;
    content << file.rdbuf();
    if (file.bad()) raise_os_error(fs::OsError(errno, path));
    return yaml_load(content.str(), path);
}

}  // namespace nolu::core
