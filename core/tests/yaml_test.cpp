/*
 * Checks that the YAML reader gives the Python values, object identities and errors that Python's
 * yaml module would, and that it limits depth and merge size. Tests load a text with yaml_load and
 * compare the result by repr, or pass it to value_error_of or recursion_error_of, which turn the
 * outcome into a string. Several tables hold fixed expectations and are also run through the yaml
 * module when it can be imported. The digit and recursion limits that some tests change belong to
 * the whole interpreter and are put back.
 */
#include "core/yaml.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace nolu::core;
namespace py = pybind11;

TEST(Yaml, ScalarsAreTypedAsYamlDoes) {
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
    // True and False are single objects in Python, so identity also rules out an integer 1 or 0,
    // which would compare equal.
    EXPECT_TRUE(py::object(get("flag")).is(py::bool_(true)));
    EXPECT_TRUE(py::object(get("other")).is(py::bool_(false)));
    EXPECT_TRUE(get("nothing").is_none());
    EXPECT_TRUE(get("empty").is_none());
    // Quoting makes a scalar a string whatever its text looks like, unlike port above with the
    // same digits.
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
        // The sequence is never closed. The second argument is the name that messages begin with,
        // not a file to open.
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
    // The limit belongs to the whole interpreter, so the old value is put back both when body
    // returns and when it throws. A leftover limit would change the outcome of later tests.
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

// Gives one string for each outcome: the ValueError's message, a marked text for another Python
// exception, or "loaded". A test that expects an error then fails with a readable reason.
// py::value_error and py::error_already_set are unrelated C++ types, so both need a handler.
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
    // 60000 digits, far beyond Python's default limit for decimal integers. None of the values
    // below is a decimal integer, so the limit must not touch them.
    const std::string digits = repeated("1234567890", 6000);
    py::object doc = yaml_load("origin: o\n"
                               "real: 1." + digits + "\n"
                               "hex: 0x" + digits + "\n"
                               "text: " + digits + "x\n"
                               "dotted: " + repeated("1.", 30000) + "\n");
    EXPECT_EQ(doc["origin"].cast<std::string>(), "o");
    EXPECT_DOUBLE_EQ(doc["real"].cast<double>(), 1.12345678901234567890);
    // Base 16 is a power of two and free of the digit limit, so Python can build the expected
    // number directly. The steal takes over the new reference that PyLong_FromString returns.
    EXPECT_TRUE(py::object(doc["hex"]).equal(py::int_(py::reinterpret_steal<py::object>(
        PyLong_FromString(digits.c_str(), nullptr, 16)))));
    EXPECT_EQ(doc["text"].cast<std::string>(), digits + "x");
    EXPECT_EQ(doc["dotted"].cast<std::string>().size(), 60000u);
}

TEST(Yaml, LongDecimalIntegerFollowsTheHostsDigitLimit) {
    const std::string digits = repeated("1234567890", 6000);
    // Beyond the host's limit it is the host's own refusal, told as a document failure.
    std::string refused = value_error_of("origin: o\nbig: " + digits + "\n");
    // The place is that of the value: "big: " fills five columns on the second line, so the number
    // starts at column 6.
    EXPECT_NE(refused.find("/etc/x.yml: line 2, column 6: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("60000 digits"), std::string::npos) << refused;
    // With the limit lifted the host takes it.
    with_int_digit_limit(0, [&] {
        py::object doc = yaml_load("big: " + digits + "\n");
        // Turning the integer back into text is subject to the same limit, so this comparison has
        // to stay inside the lambda.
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
    EXPECT_TRUE(py::object(uses[2]).is(name));
    EXPECT_TRUE(py::object(uses[3]).is(name));
    // The list contains itself, so its anchor has to be known before its elements are built, and
    // the alias must give the unfinished list rather than a copy.
    py::list self = doc["self"];
    EXPECT_TRUE(py::object(self[1]).is(self));
}

TEST(Yaml, NestedAliasesOfTenMillionLeavesStaySmall) {
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 7; ++level) {
        std::string below = "*l" + std::to_string(level - 1);
        // Nine aliases with a comma and a tenth without make ten references to the level below.
        // Level 6 thus stands for 10 to the 7th leaves, while the document needs just seven lists
        // of ten entries.
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
                repeated(below + ", ", 9) + below + "]\n";
    }
    auto start = std::chrono::steady_clock::now();
    py::object doc = yaml_load(text);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    py::list top = doc["l6"];
    ASSERT_EQ(py::len(top), 10u);
    py::object below = doc["l5"];
    // Identity shows that the level is shared, and spares a comparison by value that would have to
    // walk all the leaves.
    for (auto element : top) EXPECT_TRUE(element.is(below));
    EXPECT_LT(seconds, 2.0);
}

TEST(Yaml, MergeKeysAsTheHostsYamlLibraryMergesThem) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> node;  // in order
    };
    // The order of keys counts as well. In the second case the result is that of a dict filled
    // from b, then a, then the node's own keys: x, z, x, y, y. A key keeps its first place and its
    // last value, which leaves x=a, z=b, y=own.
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
        // Both sides become strings, so the port 2 is compared as "2" and a nested mapping by its
        // Python text.
        for (auto [key, value] : node) seen.emplace_back(py::str(key), py::str(value));
        EXPECT_EQ(seen, c.node);
    }
}

TEST(Yaml, MalformedOrHostileDocumentsAreValueErrorsNamingTheFile) {
    struct Case {
        std::string text;
        const char* says;
    };
    // The column is where the scalar starts, not where the bad byte is: in the last case the quote
    // is at column 4 and the byte at column 5. The third case merges a mapping into itself while
    // it is still being built, which would otherwise never end.
    const std::vector<Case> cases = {
        {"a: {<<: 1}\n", "a merge key takes a mapping"},
        {"a: &a {x: 1}\nb: {<<: [*a, 1]}\n", "a merge key takes a mapping"},
        {"a: &a {<<: *a}\n", "a merge key names a mapping that holds it"},
        {"? [1, 2]\n: x\n", "found unhashable key"},
        {"a: &a [1]\nb: {*a : x}\n", "found unhashable key"},
        {"x: *nope\n", "/etc/x.yml: "},
        {"a: b: c\n", "/etc/x.yml: "},
        {"a: 'b'\nc: \xff\n", "line 2, column 4: 'utf-8' codec can't decode byte 0xff"},
        {"a: '\xff'\n", "line 1, column 4: 'utf-8' codec can't decode byte 0xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string what = value_error_of(c.text);
        // rfind with position 0 tests for a prefix: the message has to begin with the name, not
        // merely contain it.
        EXPECT_EQ(what.rfind("/etc/x.yml: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
}

namespace {

// The node's own YAML library where the host has it (its safe loader is the
// reference), else nothing: the tables' fixed values then stand alone.
std::optional<py::object> reference_loader() {
    try {
        // A missing module raises ImportError, which the handler turns into an empty optional.
        return py::module_::import("yaml").attr("safe_load");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

// The repr tells values apart that Python holds equal, such as 1, 1.0 and True or 0.0 and -0.0,
// and it lets nan match nan.
std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

// What the reference makes of `text`: the repr of its value, or "refused".
std::string reference_reading(const py::object& load, const std::string& text) {
    try {
        // The repr of a string carries quotes, so a document whose value is the word refused
        // cannot be taken for a refusal.
        return repr_of(load(py::str(text)));
    } catch (py::error_already_set&) {
        return "refused";
    }
}

}  // namespace

TEST(Yaml, PlainScalarsAreTypedAsTheNodesYamlLibraryTypesThem) {
    struct Case {
        const char* text;  // the value of `v`
        const char* repr;  // of the host value it gives
    };
    // Base-60 parts add up from the left: 190:20:30.15 is 190 * 3600 + 20 * 60 + 30.15 =
    // 685230.15, and 1:2:3:4 is 223384. A zone of -5 hours appears as minus one day plus 68400
    // seconds, since Python keeps the seconds part positive. Digits of a second beyond the sixth
    // are cut, not rounded. A repr with inner quotes means that the scalar stayed a string.
    const std::vector<Case> cases = {
        // floats: a point is required, an exponent needs a sign, a sign
        // does not go before a leading point
        {"1e3", "'1e3'"}, {"1.5e3", "'1.5e3'"}, {"1.5e+3", "1500.0"}, {"1.0E-3", "0.001"}, {"1.e+3", "1000.0"},
        {".5", "0.5"}, {"-.5", "'-.5'"}, {"+.5", "'+.5'"}, {".1e+3", "100.0"}, {"+.1e+3", "'+.1e+3'"},
        {"1.", "1.0"}, {"1._", "1.0"}, {"-0.0", "-0.0"}, {"0.1_e+3", "100.0"}, {"3.14.15", "'3.14.15'"},
        {"._", "'._'"}, {".", "'.'"},
        // base-60 floats, infinities and NaN in their spellings
        {"190:20:30.15", "685230.15"}, {"1:30.", "90.0"}, {"-0:30.5", "-30.5"}, {"1_0:30.5_", "630.5"},
        {".inf", "inf"}, {"-.Inf", "-inf"}, {"+.INF", "inf"}, {".NaN", "nan"}, {"-.nan", "'-.nan'"},
        // integers: octal with a leading 0 only, binary, hexadecimal, underscores
        {"0", "0"}, {"-0", "0"}, {"08", "'08'"}, {"0777", "511"}, {"0778", "'0778'"}, {"0o17", "'0o17'"},
        {"0_", "0"}, {"0__7", "7"}, {"1_000", "1000"}, {"+1", "1"}, {"_1", "'_1'"}, {"1,000", "'1,000'"},
        {"0b101", "5"}, {"-0b11", "-3"}, {"0b2", "'0b2'"}, {"0b", "'0b'"}, {"0x1F", "31"}, {"+0x1F", "31"},
        {"0X1F", "'0X1F'"}, {"0xFF_FF", "65535"}, {"0x1g", "'0x1g'"}, {"0x", "'0x'"},
        // base-60 integers: no leading 0, each later part below 60
        {"1:30", "90"}, {"-1:30", "-90"}, {"1:5", "65"}, {"1:2:3:4", "223384"}, {"12:34:56", "45296"},
        {"0:30", "'0:30'"}, {"01:30", "'01:30'"}, {"1:60", "'1:60'"},
        // timestamps: a date alone with two-digit month and day; zones
        {"2001-12-14", "datetime.date(2001, 12, 14)"}, {"2001-1-1", "'2001-1-1'"},
        {"2001-12-14t21:59:43.10-05:00",
         "datetime.datetime(2001, 12, 14, 21, 59, 43, 100000, "
         "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=68400)))"},
        {"2001-12-14 21:59:43.10 -5",
         "datetime.datetime(2001, 12, 14, 21, 59, 43, 100000, "
         "tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=68400)))"},
        {"2001-12-14T21:59:43Z", "datetime.datetime(2001, 12, 14, 21, 59, 43, tzinfo=datetime.timezone.utc)"},
        {"2001-12-14 21:59:43.10+00:00",
         "datetime.datetime(2001, 12, 14, 21, 59, 43, 100000, tzinfo=datetime.timezone.utc)"},
        {"2001-12-14 21:59:43 +05:30",
         "datetime.datetime(2001, 12, 14, 21, 59, 43, tzinfo=datetime.timezone(datetime.timedelta(seconds=19800)))"},
        {"2001-1-1 1:00:00", "datetime.datetime(2001, 1, 1, 1, 0)"},
        {"2001-12-14T21:59:43.1234567", "datetime.datetime(2001, 12, 14, 21, 59, 43, 123456)"},
        // booleans and null in their spellings only
        {"yes", "True"}, {"No", "False"}, {"ON", "True"}, {"off", "False"}, {"True", "True"}, {"FALSE", "False"},
        {"yES", "'yES'"}, {"y", "'y'"}, {"~", "None"}, {"Null", "None"}, {"NULL", "None"}, {"nULL", "'nULL'"},
        {"+", "'+'"},
        // tags: the same constructors; "!" alone types by the text, quoting does not
        {"!!float 3", "3.0"}, {"!!str 3", "'3'"}, {"!!null x", "None"}, {"!!bool 'YeS'", "True"},
        {"!!int ' 12 '", "12"}, {"!!float 1:30", "90.0"}, {"!!timestamp 2001-1-1", "datetime.date(2001, 1, 1)"},
        {"! 12", "12"}, {"&a ! yes", "True"}, {"'12'", "'12'"}, {"\"yes\"", "'yes'"},
    };
    std::optional<py::object> reference = reference_loader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = std::string("v: ") + c.text + "\n";
        // The reader's value is taken out of the mapping, while the reference below is compared as
        // the whole mapping; hence the braces added there.
        EXPECT_EQ(repr_of(yaml_load(text)["v"]), c.repr);
        if (reference) {
            EXPECT_EQ(reference_reading(*reference, text), std::string("{'v': ") + c.repr + "}");
        }
    }
}

TEST(Yaml, WhatTheNodesYamlLibraryRefusesIsAValueErrorNamingTheFile) {
    struct Case {
        std::string text;
        const char* says;
    };
    // In the first two cases dropping the underscore leaves an empty string for int(), which
    // explains the quotes with nothing between them. Dates and zones have a valid shape here but
    // values out of range, so they are errors and not strings. A second document is refused even
    // when it is empty.
    const std::vector<Case> cases = {
        {"v: 0b_\n", "line 1, column 4: invalid literal for int() with base 2: ''"},
        {"v: 0x_\n", "invalid literal for int() with base 16: ''"},
        {"v: 2001-13-45\n", "month must be in 1..12"},
        {"v: 2001-12-14 24:00:00\n", "hour must be in 0..23"},
        {"v: 2001-12-14T21:59:43+24\n", "offset must be a timedelta strictly between"},
        {"v: !!int 3.5\n", "invalid literal for int() with base 10: '3.5'"},
        {"v: !!bool maybe\n", "is no boolean"},
        {"v: !foo x\n", "could not determine a constructor for the tag '!foo'"},
        {"v: !!str [1]\n", "expected a scalar node, but found sequence"},
        {"v: !!map x\n", "expected a mapping node, but found scalar"},
        {"v: <<\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'"},
        {"- =\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
        // one document only
        {"origin: a\n---\nport: 1\n", "line 2, column 1: expected a single document in the stream"},
        {"# a stray flow entry\n,\n", "line 2, column 1: found a token that starts no node"},
        {"origin: a\n---\n", "expected a single document in the stream"},
        {"--- a\n...\n--- b\n", "expected a single document in the stream"},
        {"origin: a\n...\nport: 1\n", "expected a single document in the stream"},
    };
    std::optional<py::object> reference = reference_loader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string what = value_error_of(c.text);
        EXPECT_EQ(what.rfind("/etc/x.yml: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        if (reference) {
            // Just the refusal is compared, since the wording and the file name belong to this
            // reader.
            EXPECT_EQ(reference_reading(*reference, c.text), "refused");
        }
    }
}

TEST(Yaml, LineBreaksAreLfCrLfCrOrNel) {
    struct Case {
        const char* text;
        const char* repr;
    };
    // c2 85 is the UTF-8 form of NEL. In the folded case the single break becomes a space, and two
    // breaks in a row become one newline, so the text reads a b, newline, c.
    const std::vector<Case> cases = {
        {"origin: o\rport: 1\r", "{'origin': 'o', 'port': 1}"},
        {"origin: o\r\nport: 1\r\n", "{'origin': 'o', 'port': 1}"},
        {"origin: o\rport: 1\nlist:\r\n  - a\r  - b\n", "{'origin': 'o', 'port': 1, 'list': ['a', 'b']}"},
        {"origin: o\xc2\x85port: 1\xc2\x85", "{'origin': 'o', 'port': 1}"},
        {"folded: 'a\r  b\r\r  c'\r", "{'folded': 'a b\\nc'}"},
        {"block: |\r  one\r  two\r", "{'block': 'one\\ntwo\\n'}"},
        {"# note\r---\rorigin: o\r...\r", "{'origin': 'o'}"},
    };
    std::optional<py::object> reference = reference_loader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repr_of(yaml_load(c.text)), c.repr);
        // The library is handed the text as the host reads it, decoded.
        if (reference) {
            py::object decoded = py::bytes(c.text).attr("decode")("utf-8");
            EXPECT_EQ(repr_of((*reference)(decoded)), c.repr);
        }
    }
}

namespace {

// `count` mappings, each merging the one before it; with `merged_at_top`
// the top-level mapping merges the last, so that all are merged at once.
std::string merge_chain(int count, bool merged_at_top) {
    std::string text = "a0: &a0 {x: 0}\n";
    for (int i = 1; i < count; ++i) {
        std::string n = std::to_string(i);
        // For i = 1 this gives a1: &a1 {<<: *a0, y1: 1}. Each mapping takes over all keys of the
        // one before and adds one, so mapping i ends up with i + 1 entries.
        text += "a" + n + ": &a" + n + " {<<: *a" + std::to_string(i - 1) + ", y" + n + ": 1}\n";
    }
    if (merged_at_top) text += "<<: *a" + std::to_string(count - 1) + "\n";
    return text;
}

// Two levels give "k:", then "k:" indented by two, then "x" indented by four. The indentation
// makes the text grow with the square of levels: 10000 levels take about 100 million characters.
std::string nested_block_mappings(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += std::string(2 * i, ' ') + "k:\n";
    return text + std::string(2 * levels, ' ') + "x\n";
}

// The RecursionError's message, or what came instead.
std::string recursion_error_of(const std::string& text) {
    try {
        yaml_load(text, "/etc/x.yml");
    } catch (py::error_already_set& failure) {
        // py::str takes the message alone, without the class name and traceback that what() would
        // add and that would spoil the test for a prefix.
        if (failure.matches(PyExc_RecursionError)) return py::str(failure.value());
        return std::string("not a RecursionError: ") + failure.what();
    }
    return "loaded";
}

}  // namespace

TEST(Yaml, DeepDocumentsAreTheHostsRecursionErrorNamingTheFile) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    // The brackets are left open, so the depth limit has to act before the end of the text is
    // reached; otherwise a ValueError for the missing ends would come instead. The first expected
    // text starts at the word depth so that it fits the message of either limit.
    const std::vector<Case> cases = {
        // The host's recursion limit, or the reader's own bound below it.
        {"12 000 merges at once", merge_chain(12000, true), "depth exceeded while building the document"},
        {"100 000 [", repeated("[", 100000), "maximum nesting depth exceeded while parsing the document"},
        {"100 000 {", repeated("{a: ", 100000), "maximum nesting depth exceeded while parsing the document"},
        {"50 000 -", repeated("- ", 50000) + "x\n", "maximum nesting depth exceeded while parsing the document"},
        {"10 000 nested mappings", nested_block_mappings(10000),
         "maximum nesting depth exceeded while parsing the document"},
    };
    std::optional<py::object> reference = reference_loader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string what = recursion_error_of(c.text);
        EXPECT_EQ(what.rfind("/etc/x.yml: line ", 0), 0u) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        if (reference) {
            EXPECT_EQ(reference_reading(*reference, c.text), "refused");
        }
    }
}

TEST(Yaml, TheDepthBoundHoldsWhateverTheHostsRecursionLimit) {
    py::module_ sys = py::module_::import("sys");
    py::object before = sys.attr("getrecursionlimit")();
    // With Python's limit out of the way, the reader's own bound alone can stop the descent;
    // without it the native stack could overflow.
    sys.attr("setrecursionlimit")(1000000);
    std::string what = recursion_error_of(merge_chain(12000, true));
    // Put back before the check. recursion_error_of catches Python exceptions, so the expected
    // failure does not skip this line.
    sys.attr("setrecursionlimit")(before);
    EXPECT_NE(what.find("/etc/x.yml: line 11001, column 9: maximum nesting depth exceeded while building the document"),
              std::string::npos)
        << what;
}

TEST(Yaml, MergesThatWouldCopyMoreThanTenMillionEntriesAreRefused) {
    // 5 000 mappings each merging the one before: 12.5 million entries.
    std::string what = value_error_of(merge_chain(5000, false));
    EXPECT_NE(what.find("/etc/x.yml: line 4473, column 8: the document's merges copy more than 10000000 entries"),
              std::string::npos)
        << what;
}

TEST(Yaml, ALongChainOfMergesBuiltOneByOneIsTaken) {
    // Each mapping's merge names one already built: the depth stays small.
    py::dict doc = yaml_load(merge_chain(1200, false));
    py::dict last = doc["a1199"];
    // x and y1 to y1199 make 1200 keys, so none was lost on the way down the chain.
    EXPECT_EQ(py::len(last), 1200u);
    EXPECT_EQ(last["x"].cast<int>(), 0);
    EXPECT_EQ(last["y1199"].cast<int>(), 1);
    std::optional<py::object> reference = reference_loader();
    if (reference) {
        // Comparing the repr of the whole document also checks the order of the keys in all 1200
        // mappings.
        EXPECT_EQ(repr_of((*reference)(merge_chain(1200, false))), repr_of(doc));
    }
}
