/*
 * Checks the conversions between Python strings and C++ byte strings: lossless text, strict UTF-8
 * for URLs, file-system paths, error messages and HTTP reason phrases. Inputs are Python literals
 * evaluated by host(), and raised() turns a Python exception into its class name so that it can be
 * compared like a value. Where Python has an equivalent, its own answer serves as the expected
 * one.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/values.hpp"

using namespace nolu::core;

namespace {

py::str host(const char* python_literal) { return py::eval(python_literal); }

// The host exception class name raised by `work`, or "" when it raised none.
template <class Work>
std::string raised(Work&& work) {
    try {
        // Python exceptions are caught and nothing else; a C++ exception goes on to fail the test.
        work();
    } catch (py::error_already_set& failure) {
        return py::str(failure.type().attr("__name__"));
    }
    return "";
}

}  // namespace

TEST(Text, EveryHostTextSurvivesTheWayThroughCxx) {
    // Includes lone surrogates, which strict UTF-8 cannot encode, and an embedded zero character,
    // which would cut the text short if a conversion relied on a terminator.
    for (const char* literal : {"'plain'", "'Servi\\xe7o'", "'\\udcff'", "'\\ud800'", "'T\\udcff\\ud800x'",
                                "'\\ud83d\\ude00'", "'\\U0001f600'", "'a\\x00b'", "''"}) {
        py::str original = host(literal);
        EXPECT_TRUE(host_text(utf8(original)).equal(original)) << literal;
        EXPECT_TRUE(host_text(text(original)).equal(original)) << literal;
    }
    // A pair of surrogates stays a pair: it is not joined into one character.
    EXPECT_EQ(py::len(host_text(utf8(host("'\\ud83d\\ude00'")))), 2u);
    EXPECT_EQ(utf8(host("'\\U0001f600'")), "\xf0\x9f\x98\x80");
    // A value that is not a str is refused here, while fs_bytes further down accepts one.
    EXPECT_EQ(raised([] { utf8(py::int_(5)); }), "TypeError");
}

TEST(Text, BytesThatAreNoTextAreReplacedNotRefused) {
    // One replacement character for each bad byte: ff never occurs in UTF-8, and c3 starts a
    // sequence that the end of the text cuts off.
    EXPECT_TRUE(host_text("ok \xff\xc3").equal(host("'ok \\ufffd\\ufffd'")));
}

TEST(Text, UrlTextIsStrictUtf8) {
    EXPECT_EQ(strict_utf8(host("'Servi\\xe7o'")), "Servi\xc3\xa7o");
    // utf8() lets the same surrogates through; in a URL they have to fail instead.
    EXPECT_EQ(raised([] { strict_utf8(host("'\\ud800'")); }), "UnicodeEncodeError");
    EXPECT_EQ(raised([] { strict_utf8(host("'\\udcff'")); }), "UnicodeEncodeError");
}

TEST(Text, PathsAreEncodedAsTheHostEncodesThem) {
    // An escaped byte gives the byte back, whatever the file-system encoding.
    EXPECT_EQ(fs_bytes(host("'T\\udcff'")), "T\xff");
    EXPECT_TRUE(fs_text("T\xff").equal(host("'T\\udcff'")));
    EXPECT_EQ(fs_bytes(py::int_(7)), "7");
    // Just the surrogates U+DC80 to U+DCFF stand for escaped bytes. U+D800 lies outside that range
    // and has no byte to give back.
    EXPECT_EQ(raised([] { fs_bytes(host("'\\ud800'")); }), "UnicodeEncodeError");
    py::object fsencode = py::module_::import("os").attr("fsencode");
    for (const char* literal : {"'/var/x'", "'a\\udc80b'", "'Servi\\xe7o'", "'\\xe7\\udcfe'", "'\\ud800'", "''",
                                "'a\\x00b'", "'\\x7f~ \\t'"}) {
        py::str name = host(literal);
        std::string ours, theirs;
        // When the call raises, ours stays empty, and so does theirs in its turn, so the
        // comparison of the bytes also holds for names that both refuse.
        std::string ours_failure = raised([&] { ours = fs_bytes(name); });
        std::string their_failure = raised([&] { theirs = py::bytes(fsencode(name)); });
        EXPECT_EQ(ours_failure, their_failure) << literal;
        EXPECT_EQ(ours, theirs) << literal;
        if (ours_failure.empty()) {
            EXPECT_TRUE(fs_text(ours).equal(name)) << literal;
        }
        // Read in place only for plain ASCII, with the same bytes.
        std::optional<std::string_view> in_place = ascii_fs_bytes(name);
        // The optional is filled exactly when Python calls the name ASCII; the empty string and
        // one with a zero character count as ASCII.
        EXPECT_EQ(in_place.has_value(), py::bool_(name.attr("isascii")()).cast<bool>()) << literal;
        if (in_place) {
            EXPECT_EQ(std::string(*in_place), theirs) << literal;
        }
    }
    // An int has no characters to look at in place, although fs_bytes converts it to "7".
    EXPECT_FALSE(ascii_fs_bytes(py::int_(7)));
}

TEST(Text, RaisedMessagesHoldTheTextAsComposed) {
    try {
        raise_error(PyExc_ValueError, "bad " + utf8(host("'\\udcff'")));
        FAIL() << "nothing raised";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_ValueError));
        // The surrogate has to come out of the exception as it went in, neither replaced nor
        // refused, although the message passed through a C++ string.
        EXPECT_TRUE(py::str(failure.value()).equal(host("'bad \\udcff'")));
    }
}

// The host's HTTP client: UTF-8 when the phrase is well-formed UTF-8, else ISO-8859-1.
TEST(Text, ReasonPhrasesDecodeAsTheHostDecodesThem) {
    py::dict scope;
    py::exec(R"(
def host_decode(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("iso-8859-1")
)", scope);
    py::object host_decode = scope["host_decode"];
    // The second row holds malformed sequences: an encoded surrogate, overlong forms of a slash, a
    // truncated character and a value above U+10FFFF. A decoder that is too lenient would take
    // them as UTF-8 instead of falling back.
    std::vector<std::string> phrases{"Conflict", "Servi\xe7o indispon\xedvel", "Servi\xc3\xa7o", "\xf0\x9f\x98\x80",
                                     "", "\xed\xa0\x80", "\xc0\xaf", "\xc3", "\xf4\x90\x80\x80", "\xe0\x80\xaf"};
    // Every lead byte against the edges of the continuation ranges.
    for (int lead = 0x80; lead <= 0xff; ++lead)
        for (int second : {0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0})
            for (const char* rest : {"", "\x80", "\xbf\xbf", "\x80\x7f"})
                phrases.push_back(std::string(1, static_cast<char>(lead)) + static_cast<char>(second) + rest);
    // The loops above add 128 lead bytes times 8 second bytes times 4 endings, 4096 phrases, to
    // the ten fixed ones.
    for (const std::string& raw : phrases) {
        py::str expected = host_decode(py::bytes(raw));
        EXPECT_TRUE(host_text(http::decode_reason(raw)).equal(expected)) << text(py::repr(py::bytes(raw)));
    }
}
