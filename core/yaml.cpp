#include "yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "fs.hpp"
#include "host_errors.hpp"

namespace nolu::core {
namespace {

bool any_of(const std::string& value, std::initializer_list<const char*> options) {
    for (const char* option : options)
        if (value == option) return true;
    return false;
}

py::object plain_scalar(const std::string& value) {
    if (any_of(value, {"", "~", "null", "Null", "NULL"})) return py::none();
    if (any_of(value, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return py::bool_(true);
    if (any_of(value, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return py::bool_(false);

    static const std::regex decimal(R"([-+]?(0|[1-9][0-9_]*))");
    static const std::regex hexadecimal(R"([-+]?0x[0-9a-fA-F_]+)");
    static const std::regex octal(R"([-+]?0o?[0-7_]+)");
    static const std::regex real(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
    std::string digits;
    for (char c : value)
        if (c != '_') digits.push_back(c);
    auto to_int = [](const std::string& text, int base) {
        py::object result = py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, base));
        if (!result) throw py::error_already_set();
        return result;
    };
    if (std::regex_match(value, decimal)) return to_int(digits, 10);
    if (std::regex_match(value, hexadecimal)) return to_int(digits, 16);
    if (std::regex_match(value, octal)) {
        std::string octal_digits = digits;
        auto at = octal_digits.find("0o");
        if (at != std::string::npos) octal_digits.erase(at, 2);
        return to_int(octal_digits, 8);
    }
    if (std::regex_match(value, real)) return py::float_(std::stod(digits));
    if (any_of(value, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return py::float_(HUGE_VAL);
    if (any_of(value, {"-.inf", "-.Inf", "-.INF"})) return py::float_(-HUGE_VAL);
    if (any_of(value, {".nan", ".NaN", ".NAN"})) return py::float_(NAN);
    return py::str(value);
}

py::object convert(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return py::none();
        case YAML::NodeType::Scalar:
            // yaml-cpp tags a quoted scalar "!", a plain one "?".
            if (node.Tag() == "!") return py::str(node.Scalar());
            if (node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!!str") return py::str(node.Scalar());
            return plain_scalar(node.Scalar());
        case YAML::NodeType::Sequence: {
            py::list items;
            for (const auto& element : node) items.append(convert(element));
            return items;
        }
        case YAML::NodeType::Map: {
            py::dict items;
            for (const auto& entry : node) items[convert(entry.first)] = convert(entry.second);
            return items;
        }
    }
    return py::none();
}

}  // namespace

py::object yaml_load(const std::string& text, const std::string& source) {
    YAML::Node document;
    try {
        document = YAML::Load(text);
    } catch (const YAML::Exception& failure) {
        throw py::value_error(source + ": " + failure.what());
    }
    return convert(document);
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
