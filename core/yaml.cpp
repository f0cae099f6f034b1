#include "yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs.hpp"
#include "gil.hpp"
#include "gil_yield.hpp"
#include "host_errors.hpp"
#include "ref.hpp"

namespace nolu::core {
namespace {

// The node's own YAML library reads YAML 1.1: its implicit typing of plain
// scalars, its constructors and its refusals are the ones followed here.

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Nesting and merges together, within the host's recursion limit as well
// (the depth at which the node's library stops under the default limit).
constexpr int kMaxDepth = 1000;

// Merges copy entries, so a chain of them grows as the square of its length
// (a text of 450 KB made 72 million entries): past this many the document
// is refused rather than the process's memory spent.
constexpr size_t kMaxMergedEntries = 10'000'000;

// A document's failure, told with the place in it.
struct DocumentError {
    YAML::Mark mark;
    std::string message;
};

// A document nested (or merged) deeper than the reader goes.
struct TooDeep {
    YAML::Mark mark;
    std::string message;
};

std::string place(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

bool any_of(std::string_view value, std::initializer_list<std::string_view> options) {
    for (std::string_view option : options)
        if (value == option) return true;
    return false;
}

// ---- line breaks ------------------------------------------------------------

// CR, CRLF and NEL are line breaks as LF is; the parser knows LF and CRLF only.
std::string with_line_feeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            out += '\n';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// ---- implicit typing of plain scalars -----------------------------------------

// Each form is a single forward scan: a value may be any length, and a
// backtracking matcher recurses once per character.
struct Scan {
    std::string_view text;
    size_t at = 0;

    bool done() const { return at == text.size(); }
    char peek(size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
    bool take(char c) {
        if (at < text.size() && text[at] == c) return ++at, true;
        return false;
    }
    bool take_sign() { return take('-') || take('+'); }
    template <typename Accept>
    bool take_one(Accept accept) {
        if (at < text.size() && accept(text[at])) return ++at, true;
        return false;
    }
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
bool binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_(char c) { return digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// (:[0-5]?[0-9])+ : two digits when the first is at most 5, else one; a
// shorter take would leave a digit where only ':', '.' or the end may follow.
bool take_sexagesimal(Scan& s) {
    bool any = false;
    while (s.peek() == ':') {
        if (!digit(s.peek(1))) return false;
        s.at += (s.peek(1) <= '5' && digit(s.peek(2))) ? 3 : 2;
        any = true;
    }
    return any;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool is_int(std::string_view text) {
    Scan s{text};
    s.take_sign();
    if (s.take('0')) {
        if (s.take('b')) return s.take_run(binary_) && s.done();
        if (s.take('x')) return s.take_run(hex_) && s.done();
        return s.done() || (s.take_run(octal_) && s.done());
    }
    if (!(s.peek() >= '1' && s.peek() <= '9')) return false;
    s.take_run(digit_);
    return s.done() || (take_sexagesimal(s) && s.done());
}

// An optional exponent: [eE][-+][0-9]+ (the sign is required).
bool take_exponent(Scan& s) {
    if (!(s.take('e') || s.take('E'))) return true;
    return s.take_sign() && s.take_run(digit);
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_float(std::string_view text) {
    Scan s{text};
    bool sign = s.take_sign();
    if (s.take('.')) {
        std::string_view rest = text.substr(s.at);
        if (any_of(rest, {"inf", "Inf", "INF"})) return true;
        if (sign) return false;
        if (any_of(rest, {"nan", "NaN", "NAN"})) return true;
        if (!s.take_one(digit)) return false;
        s.take_run(digit_);
        return take_exponent(s) && s.done();
    }
    if (!s.take_one(digit)) return false;
    s.take_run(digit_);
    if (s.peek() == ':') {
        if (!take_sexagesimal(s) || !s.take('.')) return false;
        s.take_run(digit_);
        return s.done();
    }
    if (!s.take('.')) return false;
    s.take_run(digit_);
    return take_exponent(s) && s.done();
}

// The parts of a timestamp, as the library's constructor pattern takes them:
// YYYY-M-D, then optionally [Tt]|[ \t]+, H:MM:SS, .fraction and a zone
// (Z, or a sign with H, HH, H:MM or HH:MM).
struct Timestamp {
    std::string_view year, month, day, hour, minute, second, fraction, tz_sign, tz_hour, tz_minute;
    bool utc = false;
};

bool take_digits(Scan& s, std::string_view& part, size_t least, size_t most) {
    size_t start = s.at, count = 0;
    while (count < most && digit(s.peek())) ++s.at, ++count;
    if (count < least) return false;
    part = s.text.substr(start, count);
    return true;
}

std::optional<Timestamp> match_timestamp(std::string_view text) {
    // The pattern's `$` also matches before a final line feed.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    Timestamp t;
    Scan s{text};
    if (!take_digits(s, t.year, 4, 4) || !s.take('-') || !take_digits(s, t.month, 1, 2) || !s.take('-') ||
        !take_digits(s, t.day, 1, 2))
        return std::nullopt;
    if (s.done()) return t;
    if (!(s.take('T') || s.take('t') || s.take_run(blank))) return std::nullopt;
    if (!take_digits(s, t.hour, 1, 2) || !s.take(':') || !take_digits(s, t.minute, 2, 2) || !s.take(':') ||
        !take_digits(s, t.second, 2, 2))
        return std::nullopt;
    if (s.take('.')) {
        size_t start = s.at;
        s.take_run(digit);
        t.fraction = text.substr(start, s.at - start);
    }
    if (s.done()) return t;
    s.take_run(blank);
    if (s.take('Z')) {
        t.utc = true;
    } else {
        size_t start = s.at;
        if (!s.take_sign()) return std::nullopt;
        t.tz_sign = text.substr(start, 1);
        if (!take_digits(s, t.tz_hour, 1, 2)) return std::nullopt;
        if (s.take(':') && !take_digits(s, t.tz_minute, 2, 2)) return std::nullopt;
    }
    if (!s.done()) return std::nullopt;
    return t;
}

// The implicit pattern is stricter than the constructor's: a date alone has
// two-digit months and days.
bool is_timestamp(std::string_view text) {
    std::optional<Timestamp> t = match_timestamp(text);
    return t && (!t->hour.empty() || (t->month.size() == 2 && t->day.size() == 2));
}

// ---- constructors ---------------------------------------------------------------

// A scalar the constructors refuse; a document failure once its place is known.
struct Refused {
    std::string message;
};
[[noreturn]] void refuse(const std::string& message) { throw Refused{message}; }

// Strict UTF-8, as the host reads a text file: other bytes are the host's
// UnicodeDecodeError.
py::str strict_text(std::string_view text) {
    return steal<py::str>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// The host's int(text, base) and float(text), with their own refusals (and
// the host's limit on decimal digits).
py::object host_int(std::string_view text, int base) {
    return steal(PyLong_FromUnicodeObject(strict_text(text).ptr(), base));
}
py::object host_float(std::string_view text) { return steal(PyFloat_FromString(strict_text(text).ptr())); }


std::string without_underscores(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '_') out.push_back(c);
    return out;
}

std::string lowered(std::string_view text) { return utf8_of(strict_text(text).attr("lower")()); }

// The sign that leads `value`, taken off it.
int take_sign(std::string& value, const char* kind) {
    if (value.empty()) refuse("an empty scalar is no " + std::string(kind));
    int sign = value[0] == '-' ? -1 : 1;
    if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
    return sign;
}

// Base-60 parts, the last the smallest, each read by `part`.
template <typename Part>
py::object sexagesimal(std::string_view value, py::object total, Part part) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t colon; (colon = value.find(':', start)) != std::string_view::npos; start = colon + 1)
        parts.push_back(value.substr(start, colon - start));
    parts.push_back(value.substr(start));
    py::object base = py::int_(1), sixty = py::int_(60);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        total = total + part(*it) * base;
        base = base * sixty;
    }
    return total;
}

py::object construct_int(std::string_view text) {
    std::string value = without_underscores(text);
    int sign = take_sign(value, "integer");
    py::object number;
    if (value == "0") return py::int_(0);
    if (value.rfind("0b", 0) == 0) {
        number = host_int(std::string_view(value).substr(2), 2);
    } else if (value.rfind("0x", 0) == 0) {
        number = host_int(std::string_view(value).substr(2), 16);
    } else if (!value.empty() && value[0] == '0') {
        number = host_int(value, 8);
    } else if (value.find(':') != std::string::npos) {
        number = sexagesimal(value, py::int_(0), [](std::string_view part) { return host_int(part, 10); });
    } else {
        if (value.empty()) refuse("a sign alone is no integer");
        number = host_int(value, 10);
    }
    return sign < 0 ? -number : number;
}

py::object construct_float(std::string_view text) {
    std::string value = lowered(without_underscores(text));
    int sign = take_sign(value, "float");
    if (value == ".inf") return py::float_(sign * HUGE_VAL);
    if (value == ".nan") {
        // The library's own quiet NaN: minus infinity over infinity.
        volatile double inf = HUGE_VAL;
        return py::float_(-inf / inf);
    }
    py::object number;
    if (value.find(':') != std::string::npos) {
        number = sexagesimal(value, py::float_(0.0), [](std::string_view part) { return host_float(part); });
    } else {
        if (value.empty()) refuse("a sign alone is no float");
        number = host_float(value);
    }
    return py::int_(sign) * number;
}

py::object construct_bool(std::string_view text) {
    std::string value = lowered(text);
    if (any_of(value, {"yes", "true", "on"})) return py::bool_(true);
    if (any_of(value, {"no", "false", "off"})) return py::bool_(false);
    refuse("'" + std::string(text) + "' is no boolean");
}

int decimal(std::string_view digits) { return digits.empty() ? 0 : std::stoi(std::string(digits)); }

py::object construct_timestamp(std::string_view text) {
    std::optional<Timestamp> t = match_timestamp(text);
    if (!t) refuse("'" + std::string(text) + "' is no timestamp");
    py::module_ datetime = py::module_::import("datetime");
    py::int_ year(decimal(t->year)), month(decimal(t->month)), day(decimal(t->day));
    if (t->hour.empty()) return datetime.attr("date")(year, month, day);
    std::string fraction(t->fraction.substr(0, 6));
    if (!fraction.empty()) fraction.resize(6, '0');
    py::object zone = py::none();
    if (!t->tz_sign.empty()) {
        py::object delta = datetime.attr("timedelta")(py::arg("hours") = decimal(t->tz_hour),
                                                      py::arg("minutes") = decimal(t->tz_minute));
        if (t->tz_sign == "-") delta = -delta;
        zone = datetime.attr("timezone")(delta);
    } else if (t->utc) {
        zone = datetime.attr("timezone").attr("utc");
    }
    return datetime.attr("datetime")(year, month, day, decimal(t->hour), decimal(t->minute), decimal(t->second),
                                     decimal(fraction), py::arg("tzinfo") = zone);
}

enum class Shape { scalar, sequence, mapping };

const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::scalar: return "scalar";
        case Shape::sequence: return "sequence";
        case Shape::mapping: return "mapping";
    }
    return "";
}

// The tags the reader builds, by the shape of node each takes; any other tag
// (and the merge and value tags, which only mark keys) has no constructor.
std::optional<Shape> shape_of_tag(std::string_view tag) {
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return std::nullopt;
    std::string_view name = tag.substr(kTagPrefix.size());
    if (any_of(name, {"str", "null", "bool", "int", "float", "timestamp"})) return Shape::scalar;
    if (name == "seq") return Shape::sequence;
    if (name == "map") return Shape::mapping;
    return std::nullopt;
}

// yaml-cpp tags a plain node "?" and a quoted scalar (or a node marked "!") "!".
bool non_specific(const std::string& tag) { return tag == "?" || tag == "!"; }

// The tag a plain scalar has by its text.
std::string resolved_tag(std::string_view value) {
    std::string_view name = "str";
    if (any_of(value, {"", "~", "null", "Null", "NULL"})) name = "null";
    else if (any_of(value, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                            "on", "On", "ON", "off", "Off", "OFF"}))
        name = "bool";
    else if (is_int(value)) name = "int";
    else if (is_float(value)) name = "float";
    else if (is_timestamp(value)) name = "timestamp";
    else if (value == "<<") name = "merge";
    else if (value == "=") name = "value";
    return std::string(kTagPrefix) + std::string(name);
}

py::object construct_scalar(std::string_view tag, const std::string& value) {
    std::string_view name = tag.substr(kTagPrefix.size());
    if (name == "null") return py::none();
    if (name == "bool") return construct_bool(value);
    if (name == "int") return construct_int(value);
    if (name == "float") return construct_float(value);
    if (name == "timestamp") return construct_timestamp(value);
    return strict_text(value);
}

// ---- building host values -------------------------------------------------------

// Builds host values from the node graph. yaml-cpp makes an alias the very
// node it names, so each node is built once and the same host object stands
// at every alias, as the host's YAML library does: nested aliases stay as
// small as the text, and an alias inside its own anchor gives a container
// that holds itself.
//
// The containers being built are a stack of their own, not C++ recursion:
// nesting and merges cost no C++ stack, whatever their depth.
class Builder {
public:
    // `text` is the document's text as parsed.
    explicit Builder(std::string_view text) : text_(text) {}
    ~Builder() {
        for (size_t i = 0; i < open_.size(); ++i) Py_LeaveRecursiveCall();
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    py::object build(const YAML::Node& root) {
        py::object value;
        if (start(root, value)) return value;
        for (;;) {
            std::optional<YAML::Node> child = next_child(open_.back());
            if (!child) {
                value = close();
                if (open_.empty()) return value;
                deliver(open_.back(), value);
            } else if (start(*child, value)) {
                deliver(open_.back(), value);
            }
        }
    }

private:
    struct Built {
        YAML::Node node;
        py::object object;
        bool building = true;
    };

    // What an open container waits for from the child it asked for.
    enum class Wants { element, source, key, value };

    // A list or dict being filled. A mapping takes the mappings its merge
    // keys name first (each merge key in order; of a list, an earlier one
    // wins), then its own entries.
    struct Open {
        std::optional<YAML::Node> node;
        Built* built = nullptr;
        YAML::const_iterator at, end;
        Wants wants = Wants::element;
        bool merging = false;
        bool in_list = false;  // a merge key naming a list of mappings
        YAML::const_iterator listed_at, listed_end;
        std::vector<py::dict> listed, sources;
        // Emplaced, never assigned: assigning a yaml-cpp node rewrites the
        // node it held.
        std::optional<YAML::Node> key_node, value_node;
        py::object key;  // the entry's key, once built
    };

    // By position in the text, then by identity: only the nodes made at
    // one position (an alias's target and a few empty values) share a key.
    // Elements keep their place when the table grows.
    std::unordered_multimap<int, Built> built_;
    std::vector<Open> open_;
    std::string_view text_;
    size_t merged_ = 0;
    GilYield yield_;

    Built* find(const YAML::Node& node) {
        auto [first, last] = built_.equal_range(node.Mark().pos);
        for (auto it = first; it != last; ++it)
            if (it->second.node.is(node)) return &it->second;
        return nullptr;
    }
    Built& remember(const YAML::Node& node, py::object object) {
        return built_.emplace(node.Mark().pos, Built{node, std::move(object)})->second;
    }

    // The value of a node that needs no filling (built already, null or a
    // scalar) into `value`; a container is opened instead, and false returned.
    bool start(const YAML::Node& node, py::object& value) {
        if (Built* known = find(node)) {
            value = known->object;
            return true;
        }
        yield_();
        switch (node.Type()) {
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                value = py::none();
                return true;
            case YAML::NodeType::Scalar:
                value = scalar(node);
                remember(node, value).building = false;
                return true;
            case YAML::NodeType::Sequence:
                check_tag(node, Shape::sequence);
                open(node, py::list());
                return false;
            case YAML::NodeType::Map:
                check_tag(node, Shape::mapping);
                open(node, py::dict());
                return false;
        }
        value = py::none();
        return true;
    }

    // One level of nesting or merging, bounded by the host's recursion limit
    // and by the reader's own.
    void open(const YAML::Node& node, py::object object) {
        if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
            throw TooDeep{node.Mark(), "maximum nesting depth exceeded while building the document (" +
                                           std::to_string(kMaxDepth) + " levels of nesting and merges)"};
        }
        Built& built = remember(node, std::move(object));
        Open container;
        container.node.emplace(node);
        container.built = &built;
        container.at = node.begin();
        container.end = node.end();
        container.merging = node.IsMap();
        open_.push_back(std::move(container));
        if (Py_EnterRecursiveCall("")) {
            open_.pop_back();
            // At the host's limit: its own message would need more depth to be made.
            PyErr_Clear();
            throw TooDeep{node.Mark(), "maximum recursion depth exceeded while building the document"};
        }
    }

    py::object close() {
        open_.back().built->building = false;
        py::object value = open_.back().built->object;
        open_.pop_back();
        Py_LeaveRecursiveCall();
        return value;
    }

    // The next child `container` needs built, with what it wants of it
    // noted; none once the container is full.
    std::optional<YAML::Node> next_child(Open& container) {
        if (container.node->IsSequence()) {
            if (container.at == container.end) return std::nullopt;
            container.wants = Wants::element;
            return *container.at++;
        }
        if (container.merging) {
            if (std::optional<YAML::Node> source = next_source(container)) return source;
            merge_sources(container);
        }
        if (container.key) {
            container.wants = Wants::value;
            return container.value_node;
        }
        while (container.at != container.end) {
            auto entry = *container.at++;
            if (is_merge_key(entry.first)) continue;
            container.key_node.emplace(entry.first);
            container.value_node.emplace(entry.second);
            // A key of the value tag ("=") is its text.
            if (entry.first.IsScalar() && typed_tag(entry.first) == std::string(kTagPrefix) + "value") {
                container.key = strict_text(entry.first.Scalar());
                container.wants = Wants::value;
                return container.value_node;
            }
            container.wants = Wants::key;
            return container.key_node;
        }
        return std::nullopt;
    }

    // The next mapping a merge key of `container` names; none once all are in.
    std::optional<YAML::Node> next_source(Open& container) {
        for (;;) {
            if (container.in_list) {
                if (container.listed_at != container.listed_end) {
                    container.wants = Wants::source;
                    return checked_source(*container.listed_at++);
                }
                container.sources.insert(container.sources.end(), container.listed.rbegin(), container.listed.rend());
                container.listed.clear();
                container.in_list = false;
            }
            if (container.at == container.end) return std::nullopt;
            auto entry = *container.at++;
            if (!is_merge_key(entry.first)) continue;
            if (entry.second.IsSequence()) {
                container.in_list = true;
                container.listed_at = entry.second.begin();
                container.listed_end = entry.second.end();
                continue;
            }
            container.wants = Wants::source;
            return checked_source(entry.second);
        }
    }

    YAML::Node checked_source(const YAML::Node& node) {
        if (!node.IsMap()) throw DocumentError{node.Mark(), "a merge key takes a mapping or a list of mappings"};
        // A mapping still being built is not yet what it will hold.
        if (Built* known = find(node); known && known->building)
            throw DocumentError{node.Mark(), "a merge key names a mapping that holds it"};
        return node;
    }

    // The merged mappings' entries go in before the mapping's own.
    void merge_sources(Open& container) {
        py::dict items = py::reinterpret_borrow<py::dict>(container.built->object);
        for (const auto& source : container.sources) {
            merged_ += py::len(source);
            if (merged_ > kMaxMergedEntries) {
                throw DocumentError{container.node->Mark(), "the document's merges copy more than " +
                                                               std::to_string(kMaxMergedEntries) + " entries"};
            }
            for (auto [key, value] : source) items[key] = value;
        }
        container.sources.clear();
        container.merging = false;
        container.at = container.node->begin();
    }

    void deliver(Open& container, py::object value) {
        switch (container.wants) {
            case Wants::element:
                py::reinterpret_borrow<py::list>(container.built->object).append(value);
                break;
            case Wants::source:
                (container.in_list ? container.listed : container.sources)
                    .push_back(py::reinterpret_borrow<py::dict>(value));
                break;
            case Wants::key:
                if (PyObject_Hash(value.ptr()) == -1) {
                    PyErr_Clear();
                    throw DocumentError{container.key_node->Mark(), "found unhashable key"};
                }
                container.key = std::move(value);
                break;
            case Wants::value:
                py::reinterpret_borrow<py::dict>(container.built->object)[container.key] = value;
                container.key = py::object();
                break;
        }
    }

    static void check_tag(const YAML::Node& node, Shape shape) {
        const std::string& tag = node.Tag();
        if (non_specific(tag)) return;
        std::optional<Shape> takes = shape_of_tag(tag);
        if (!takes) throw DocumentError{node.Mark(), "could not determine a constructor for the tag '" + tag + "'"};
        if (*takes != shape) {
            throw DocumentError{node.Mark(), std::string("expected a ") + shape_name(*takes) + " node, but found " +
                                                 shape_name(shape)};
        }
    }

    // yaml-cpp tags a quoted scalar and one marked "!" alike; the library
    // types the marked one by its text, as a plain one. The node's place is
    // that of its first property.
    bool marked_non_specific(const YAML::Node& node) const {
        size_t at = static_cast<size_t>(node.Mark().pos);
        auto space = [&](size_t i) { return i >= text_.size() || text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n'; };
        for (int property = 0; property < 2 && at < text_.size(); ++property) {
            if (text_[at] == '!') return space(at + 1);
            if (text_[at] != '&') return false;
            while (!space(at)) ++at;
            while (at < text_.size() && space(at)) ++at;
        }
        return false;
    }

    // The tag a scalar is built by: its own, or the one its text gives.
    std::string typed_tag(const YAML::Node& node) const {
        const std::string& tag = node.Tag();
        if (tag == "?" || (tag == "!" && marked_non_specific(node))) return resolved_tag(node.Scalar());
        return tag == "!" ? std::string(kTagPrefix) + "str" : tag;
    }

    py::object scalar(const YAML::Node& node) {
        std::string typed = typed_tag(node);
        std::optional<Shape> takes = shape_of_tag(typed);
        if (!takes) throw DocumentError{node.Mark(), "could not determine a constructor for the tag '" + typed + "'"};
        if (*takes != Shape::scalar)
            throw DocumentError{node.Mark(), std::string("expected a ") + shape_name(*takes) + " node, but found scalar"};
        try {
            return construct_scalar(typed, node.Scalar());
        } catch (const Refused& failure) {
            throw DocumentError{node.Mark(), failure.message};
        } catch (py::error_already_set& failure) {
            // The host's own refusals (int(), float(), datetime) are ValueErrors.
            if (!failure.matches(PyExc_ValueError)) throw;
            throw DocumentError{node.Mark(), py::str(failure.value())};
        }
    }

    bool is_merge_key(const YAML::Node& key) const {
        return key.IsScalar() && typed_tag(key) == std::string(kTagPrefix) + "merge";
    }
};

// Takes the parser's events and keeps the place of the document's start.
class DocumentStarts : public YAML::EventHandler {
public:
    YAML::Mark start;
    void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The one document of the text; none for a stream without any. yaml-cpp's
// reader of all documents repeats a document it cannot get past for ever
// (a stray "," at the top), so the documents are counted first, at most two.
std::optional<YAML::Node> single_document(const std::string& text, const std::string& source) {
    try {
        // The parse touches no host value: other host threads run meanwhile.
        return without_gil([&]() -> std::optional<YAML::Node> {
            std::istringstream stream(text);
            YAML::Parser parser(stream);
            DocumentStarts starts;
            if (!parser.HandleNextDocument(starts)) return std::nullopt;
            YAML::Mark first = starts.start;
            if (parser.HandleNextDocument(starts)) {
                if (starts.start.pos == first.pos) throw DocumentError{first, "found a token that starts no node"};
                throw DocumentError{starts.start,
                                    "expected a single document in the stream, but found another document"};
            }
            return YAML::Load(text);
        });
    } catch (const YAML::DeepRecursion& failure) {
        throw TooDeep{failure.mark, "maximum nesting depth exceeded while parsing the document"};
    } catch (const YAML::Exception& failure) {
        throw py::value_error(source + ": " + failure.what());
    }
}

}  // namespace

py::object yaml_load(const std::string& text, const std::string& source) {
    try {
        std::string parsed = with_line_feeds(text);
        std::optional<YAML::Node> document = single_document(parsed, source);
        if (!document) return py::none();
        return Builder(parsed).build(*document);
    } catch (const DocumentError& failure) {
        throw py::value_error(source + ": " + place(failure.mark) + failure.message);
    } catch (const TooDeep& failure) {
        PyErr_SetString(PyExc_RecursionError, (source + ": " + place(failure.mark) + failure.message).c_str());
        throw py::error_already_set();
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
