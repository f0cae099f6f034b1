/*
 * Loads YAML text and checks the Python objects that come out: scalar types, shared aliases,
 * merged mappings and the errors for bad input. Good documents are compared by value, and by
 * identity where an alias must be the same object. Bad ones go through `value_error_of`, which
 * turns the outcome into text so that the message, with its source name and position, can be
 * searched. Several documents are very long or deeply nested, to hold the loader to bounded time
 * and depth.
 */
#include "core/yaml.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <string>
#include <vector>

using namespace nolu::core;
namespace py = pybind11;

TEST(Yaml, ScalarsAreTypedAsYamlDoes) {
    // Unquoted scalars take their type from their form: `no` is false, `~` and a missing value are
    // None, and 0x1F is 31. Quotes keep '3001' and "true" as strings.
    py::object doc = yaml_load(
        "origin: origin.example\n"
        "port: 3001\n"
        "ratio: 1.5\n"
        "flag: true\n"
        "other: no\n"
        "nothing: ~\n"
        "empty:\n"
        "quoted_number: '3001'\n"
        "quoted_bool: \"true\"\n"
        "hex: 0x1F\n"
        "list: [1, two, null]\n");
    auto get = [&](const char* key) { return doc[py::str(key)]; };
    EXPECT_EQ(get("origin").cast<std::string>(), "origin.example");
    EXPECT_TRUE(py::isinstance<py::int_>(get("port")));
    EXPECT_EQ(get("port").cast<int>(), 3001);
    EXPECT_TRUE(py::isinstance<py::float_>(get("ratio")));
    // Identity with True is tested because an integer 1 would also compare equal to it.
    EXPECT_TRUE(py::object(get("flag")).is(py::bool_(true)));
    EXPECT_TRUE(py::object(get("other")).is(py::bool_(false)));
    EXPECT_TRUE(get("nothing").is_none());
    EXPECT_TRUE(get("empty").is_none());
    EXPECT_TRUE(py::isinstance<py::str>(get("quoted_number")));
    EXPECT_TRUE(py::isinstance<py::str>(get("quoted_bool")));
    EXPECT_EQ(get("hex").cast<int>(), 31);
    py::list list = get("list");
    EXPECT_EQ(list[0].cast<int>(), 1);
    EXPECT_EQ(list[1].cast<std::string>(), "two");
    EXPECT_TRUE(list[2].is_none());
}

TEST(Yaml, EmptyDocumentIsNone) { EXPECT_TRUE(yaml_load("").is_none()); }

TEST(Yaml, MalformedDocumentIsAValueErrorNamingTheSource) {
    try {
        // The second argument is the name given in error messages; the text itself comes from the
        // first.
        yaml_load("a: [1, 2", "/etc/x.yml");
        FAIL();
    } catch (py::value_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("/etc/x.yml"), std::string::npos);
    }
}

TEST(Yaml, MissingFileIsTheHostsFileNotFoundError) {
    try {
        yaml_load_file("/no/such/engine.yml");
        FAIL();
    } catch (py::error_already_set& failure) {
        // A file that cannot be found keeps Python's own exception class and is not reported as a
        // malformed document.
        EXPECT_TRUE(failure.matches(PyExc_FileNotFoundError));
    }
}

namespace {

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs `body` with the host's limit on decimal integer digits set to `limit`.
template <typename Body>
void with_int_digit_limit(int limit, Body body) {
    // The limit belongs to the whole interpreter, so the old value is put back on both ways out,
    // also when `body` throws; later tests would otherwise run with the changed one. A limit of 0
    // means none.
    py::module_ sys = py::module_::import("sys");
    py::object before = sys.attr("get_int_max_str_digits")();
    sys.attr("set_int_max_str_digits")(limit);
    try {
        body();
    } catch (...) {
        sys.attr("set_int_max_str_digits")(before);
        throw;
    }
    sys.attr("set_int_max_str_digits")(before);
}

// Gives the message of a ValueError, a marked text for any other Python exception, or "loaded"
// when nothing failed. An unexpected outcome thus shows up in the failed comparison.
std::string value_error_of(const std::string& text) {
    try {
        yaml_load(text, "/etc/x.yml");
    } catch (py::value_error& failure) {
        return failure.what();
    } catch (py::error_already_set& failure) {
        return std::string("not a ValueError: ") + failure.what();
    }
    return "loaded";
}

}  // namespace

TEST(Yaml, LongPlainScalarsAreTyped) {
    // Ten digits repeated 6000 times make 60000, more than Python's default limit for decimal
    // integers.
    const std::string digits = repeated("1234567890", 6000);
    py::object doc = yaml_load("origin: o\n"
                               "real: 1." + digits + "\n"
                               "hex: 0x" + digits + "\n"
                               "text: " + digits + "x\n"
                               "dotted: " + repeated("1.", 30000) + "\n");
    EXPECT_EQ(doc["origin"].cast<std::string>(), "o");
    EXPECT_DOUBLE_EQ(doc["real"].cast<double>(), 1.12345678901234567890);
    // Python's digit limit does not apply to base 16, so the long hex number must load without
    // lifting it.
    EXPECT_TRUE(py::object(doc["hex"]).equal(py::int_(py::reinterpret_steal<py::object>(
        PyLong_FromString(digits.c_str(), nullptr, 16)))));
    EXPECT_EQ(doc["text"].cast<std::string>(), digits + "x");
    // 30000 times "1." is 60000 characters that look like a number at first but must stay a
    // string.
    EXPECT_EQ(doc["dotted"].cast<std::string>().size(), 60000u);
}

TEST(Yaml, LongDecimalIntegerFollowsTheHostsDigitLimit) {
    const std::string digits = repeated("1234567890", 6000);
    // Beyond the host's limit it is the host's own refusal, told as a document failure.
    std::string refused = value_error_of("origin: o\nbig: " + digits + "\n");
    // The number is on the second line, and "big: " takes five columns, so it starts at column 6.
    EXPECT_NE(refused.find("/etc/x.yml: line 2, column 6: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("60000 digits"), std::string::npos) << refused;
    // With the limit lifted the host takes it.
    with_int_digit_limit(0, [&] {
        // The check stays inside the lambda because turning the integer back into decimal text is
        // subject to the same limit.
        py::object doc = yaml_load("big: " + digits + "\n");
        EXPECT_EQ(py::str(doc["big"]).cast<std::string>(), digits);
    });
}

TEST(Yaml, AnAliasIsTheSameObjectAsItsAnchor) {
    py::object doc = yaml_load("base: &b {origin: o}\n"
                               "name: &n some text\n"
                               "uses: [*b, *b, *n, *n]\n"
                               "self: &s [1, *s]\n");
    py::list uses = doc["uses"];
    py::object base = doc["base"], name = doc["name"];
    EXPECT_TRUE(py::object(uses[0]).is(base));
    EXPECT_TRUE(py::object(uses[1]).is(base));
    // Scalars are shared as well: both uses of `*n` are the very string stored under `name`.
    EXPECT_TRUE(py::object(uses[2]).is(name));
    EXPECT_TRUE(py::object(uses[3]).is(name));
    py::list self = doc["self"];
    // The list refers to itself while it is still being built, so its anchor must be known before
    // its elements are loaded.
    EXPECT_TRUE(py::object(self[1]).is(self));
}

TEST(Yaml, NestedAliasesOfTenMillionLeavesStaySmall) {
    // Each level lists the one below ten times. Seven levels stand for 10^7 leaves when written
    // out, but only seven lists of ten need to exist.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 7; ++level) {
        std::string below = "*l" + std::to_string(level - 1);
        // Nine copies with a comma and one without give ten aliases; level 1 reads `l1: &l1 [*l0,
        // ..., *l0]`.
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
                repeated(below + ", ", 9) + below + "]\n";
    }
    auto start = std::chrono::steady_clock::now();
    py::object doc = yaml_load(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    py::list top = doc["l6"];
    ASSERT_EQ(py::len(top), 10u);
    py::object below = doc["l5"];
    // Every element is the same object as `l5`, so nothing was copied for an alias.
    for (auto element : top) EXPECT_TRUE(element.is(below));
    EXPECT_LT(seconds, 2.0);
}

TEST(Yaml, MergeKeysAsTheHostsYamlLibraryMergesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> node;  // in order
    };
    // Merged keys come first in the expected order and own keys override their values in place. In
    // the list case, laying down b gives x and z, then a replaces x and adds y, and the own y
    // replaces that: x from a, z from b, y own.
    const std::vector<Case> cases = {
        {"one mapping, own key wins", "base: &b {origin: o, port: 1}\nnode: {<<: *b, port: 2}\n",
         {{"origin", "o"}, {"port", "2"}}},
        {"list, earlier wins, own key wins", "a: &a {x: a, y: a}\nb: &b {x: b, z: b}\nnode: {<<: [*a, *b], y: own}\n",
         {{"x", "a"}, {"z", "b"}, {"y", "own"}}},
        {"own key before the merge still wins", "a: &a {x: a}\nnode: {x: own, <<: *a}\n", {{"x", "own"}}},
        {"a merged mapping's own merge", "a: &a {x: a, y: a}\nb: &b {<<: *a, y: b}\nnode: {<<: *b}\n",
         {{"x", "a"}, {"y", "b"}}},
        {"block style", "a: &a\n  origin: o\nnode:\n  <<: *a\n  port: 1\n", {{"origin", "o"}, {"port", "1"}}},
        {"a quoted key is a plain key", "a: &a {x: a}\nnode: {'<<': *a}\n", {{"<<", "{'x': 'a'}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        py::dict node = yaml_load(c.text)["node"];
        std::vector<std::pair<std::string, std::string>> seen;
        // Keys and values are compared as text, so the number 2 appears as "2" and a nested
        // mapping in Python's printed form.
        for (auto [key, value] : node) seen.emplace_back(py::str(key), py::str(value));
        EXPECT_EQ(seen, c.node);
    }
}

TEST(Yaml, MalformedOrHostileDocumentsAreValueErrorsNamingTheFile) {
    struct Case {
        std::string text;
        const char* says;
    };
    // Where `says` is only the source name, the wording is left open and just the kind of error
    // counts. The deeply nested inputs must end in such an error and not exhaust the stack. For a
    // bad byte the column is where the scalar starts: in `a: '\xff'` the quote stands at column 4,
    // the byte itself at 5.
    const std::vector<Case> cases = {
        {"a: {<<: 1}\n", "a merge key takes a mapping"},
        {"a: &a {x: 1}\nb: {<<: [*a, 1]}\n", "a merge key takes a mapping"},
        {"a: &a {<<: *a}\n", "a merge key names a mapping that holds it"},
        {"? [1, 2]\n: x\n", "found unhashable key"},
        {"a: &a [1]\nb: {*a : x}\n", "found unhashable key"},
        {"x: *nope\n", "/etc/x.yml: "},
        {repeated("[", 100000), "/etc/x.yml: "},
        {repeated("- ", 50000) + "x\n", "/etc/x.yml: "},
        {"a: b: c\n", "/etc/x.yml: "},
        {"a: 'b'\nc: \xff\n", "line 2, column 4: 'utf-8' codec can't decode byte 0xff"},
        {"a: '\xff'\n", "line 1, column 4: 'utf-8' codec can't decode byte 0xff"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, since some inputs are 100000 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string what = value_error_of(c.text);
        // The message must begin with the file name, which also rules out the texts
        // `value_error_of` gives for a loaded document or another exception.
        EXPECT_EQ(what.rfind("/etc/x.yml: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
}
