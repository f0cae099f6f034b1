#include "image_requeue/request_guard.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace http = nolu::core::http;
using nolu::image_requeue::FailureLines;
using nolu::image_requeue::guarded;
using nolu::image_requeue::OnFailure;

namespace {

// The second text ends in a colon and a space because guarded() appends the failure's text
// straight to it; the first is logged whole.
constexpr FailureLines kLines{"Timeout error in Op", "Error in Op: "};

// Records the root logger's (level, message) pairs while it lives.
class RootRecords {
public:
    // Both the handler and the root logger are set to DEBUG, so that no level filters a record
    // out. The root level stays at DEBUG after destruction.
    RootRecords() {
        py::dict scope;
        py::exec(R"(
import logging
class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []
    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))
handler = Records()
logging.getLogger().addHandler(handler)
logging.getLogger().setLevel(logging.DEBUG)
)",
                 scope);
        // Keeps the handler reachable once the scope dict is gone, for reading its lines and for
        // removing it later.
        handler_ = scope["handler"];
    }
    ~RootRecords() { py::module_::import("logging").attr("getLogger")().attr("removeHandler")(handler_); }

    std::vector<std::pair<std::string, std::string>> lines() const {
        return handler_.attr("lines").cast<std::vector<std::pair<std::string, std::string>>>();
    }

private:
    py::object handler_;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

// Python errors leave py::exec as py::error_already_set. A statement that raises nothing ends in
// std::logic_error, which guarded() does not catch, so a broken test step cannot pass as a handled
// failure.
[[noreturn]] void raise_host(const char* statement) {
    py::exec(statement);
    throw std::logic_error("statement raised nothing");
}

TEST(RequestGuard, TimeoutIsToldApartFromOtherRequestFailures) {
    RootRecords records;
    py::object answer = guarded([]() -> py::object { throw http::TimeoutError("GET u: timed out"); }, kLines,
                                OnFailure::answer_empty);
    EXPECT_TRUE(answer.equal(py::list()));
    // The exception's own text, "GET u: timed out", must not show up in the line.
    EXPECT_EQ(records.lines(), (Lines{{"ERROR", "Timeout error in Op"}}));
}

TEST(RequestGuard, OtherRequestFailuresAreLoggedWithTheirText) {
    struct Case {
        std::function<py::object()> step;
        std::string line;
    };
    std::vector<Case> cases = {
        {[]() -> py::object { throw http::ConnectionError("GET u: refused"); }, "Error in Op: GET u: refused"},
        {[]() -> py::object { throw http::HttpStatusError("500 Server Error: X for url: u", {}); },
         "Error in Op: 500 Server Error: X for url: u"},
        {[]() -> py::object { throw http::RequestError("GET u: odd"); }, "Error in Op: GET u: odd"},
        {[]() -> py::object { raise_host("import json; json.loads('<html>')"); },
         "Error in Op: Expecting value: line 1 column 1 (char 0)"},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case, so the comparison also proves that exactly one line was
        // logged.
        RootRecords records;
        py::object answer = guarded(c.step, kLines, OnFailure::answer_empty);
        EXPECT_TRUE(answer.equal(py::list()));
        EXPECT_EQ(records.lines(), (Lines{{"ERROR", c.line}}));
    }
}

TEST(RequestGuard, LetThroughLogsThenPassesTheSameFailureOn) {
    {
        RootRecords records;
        EXPECT_THROW(guarded([]() -> py::object { throw http::TimeoutError("t"); }, kLines, OnFailure::let_through),
                     http::TimeoutError);
        EXPECT_EQ(records.lines(), (Lines{{"ERROR", "Timeout error in Op"}}));
    }
    {
        RootRecords records;
        try {
            guarded([]() -> py::object { throw http::HttpStatusError("503 x", {503, "x", "", "u"}); }, kLines,
                    OnFailure::let_through);
            ADD_FAILURE() << "nothing thrown";
        } catch (const http::HttpStatusError& failure) {
            // The status set at the throw is still there, so the original exception object came
            // through and not a bare copy of its text.
            EXPECT_EQ(failure.response.status, 503);
        }
        EXPECT_EQ(records.lines(), (Lines{{"ERROR", "Error in Op: 503 x"}}));
    }
    {
        RootRecords records;
        try {
            guarded([]() -> py::object { raise_host("import json; json.loads('')"); }, kLines,
                    OnFailure::let_through);
            ADD_FAILURE() << "nothing thrown";
        } catch (py::error_already_set& failure) {
            EXPECT_TRUE(failure.matches(py::module_::import("json").attr("JSONDecodeError")));
        }
        EXPECT_EQ(records.lines().size(), 1u);
    }
}

TEST(RequestGuard, FailuresOfOtherKindsGoOnUnlogged) {
    RootRecords records;
    try {
        guarded([]() -> py::object { raise_host("{}['missing']"); }, kLines, OnFailure::answer_empty);
        ADD_FAILURE() << "nothing thrown";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_KeyError));
    }
    try {
        guarded([]() -> py::object { raise_host("raise ValueError('not a decoding failure')"); }, kLines,
                OnFailure::answer_empty);
        ADD_FAILURE() << "nothing thrown";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_ValueError));
    }
    try {
        guarded([]() -> py::object { raise_host("raise KeyboardInterrupt"); }, kLines, OnFailure::answer_empty);
        ADD_FAILURE() << "nothing thrown";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_KeyboardInterrupt));
    }
    EXPECT_THROW(guarded([]() -> py::object { throw std::runtime_error("own"); }, kLines, OnFailure::answer_empty),
                 std::runtime_error);
    EXPECT_TRUE(records.lines().empty());
}

}  // namespace
