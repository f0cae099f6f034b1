/*
 * Checks that the C++ helpers for walking Python iterables and mappings, unpacking pairs and
 * guarding a step behave as the same operation would in Python. Test objects come from Python
 * source through host_eval; walk and entries collect what the callbacks see as strings, so that a
 * whole walk is compared at once. Failures are expected as Python exceptions of the right type. A
 * running interpreter is required.
 */
#include "core/guard.hpp"
#include "core/iterate.hpp"

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace nolu::core;

namespace {

// Evaluates an expression in a fresh scope that also holds OrderedDict and two classes which
// override how they are walked. Shrinking uses the two-argument iter, which stops at the value of
// the last element: [1, 2, 3] gives 1 and 2. Code that read the list or dict storage directly
// would miss both overrides.
py::object host_eval(const char* source) {
    py::dict scope;
    py::exec(R"(
from collections import OrderedDict
class Doubling(dict):
    def items(self):
        return [(k, v * 2) for k, v in dict.items(self)]
class Shrinking(list):
    def __iter__(self):
        return iter(list.__iter__(self).__next__, self[-1])
)", scope);
    return py::eval(source, scope);
}

std::vector<std::string> walk(py::handle iterable) {
    GilYield yield;
    std::vector<std::string> seen;
    for_each_item(iterable, yield, [&](py::handle item) { seen.push_back(py::str(item)); });
    return seen;
}

std::vector<std::string> entries(py::handle mapping) {
    GilYield yield;
    std::vector<std::string> seen;
    for_each_entry(mapping, yield, [&](py::handle key, py::handle value) {
        seen.push_back(std::string(py::str(key)) + "=" + std::string(py::str(value)));
    });
    return seen;
}

}  // namespace

TEST(ForEachItem, WalksAnyIterableThroughItsOwnIteratorOnce) {
    EXPECT_EQ(walk(host_eval("[1, 2, 3]")), (std::vector<std::string>{"1", "2", "3"}));
    // A generator can be consumed just once, so a helper that walked it twice or measured it first
    // would lose items.
    EXPECT_EQ(walk(host_eval("(x for x in 'ab')")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(walk(host_eval("Shrinking([1, 2, 3])")), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(walk(host_eval("[]")), std::vector<std::string>{});
}

TEST(ForEachItem, SeesAListChangedDuringTheWalkAsTheHostDoes) {
    py::list items = host_eval("[1, 2, 3]");
    GilYield yield;
    std::vector<long> seen;
    for_each_item(items, yield, [&](py::handle item) {
        seen.push_back(item.cast<long>());
        // After the first item the iterator stands at index 1. The list is now [10, 20], so 10 at
        // index 0 is passed over and 20 comes next.
        if (seen.size() == 1) {
            items.attr("clear")();
            items.append(10);
            items.append(20);
        }
    });
    // The host's list iterator goes on at the next index of the list as it stands.
    EXPECT_EQ(seen, (std::vector<long>{1, 20}));
}

TEST(ForEachItem, PassesTheIteratorsFailureOn) {
    // The failure comes in the middle of the walk: x = 0 gives -1, then x = 1 divides by zero.
    py::object failing = host_eval("(1 // (x - 1) for x in (0, 1))");
    try {
        walk(failing);
        FAIL() << "no failure";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_ZeroDivisionError));
    }
    try {
        // An int has no iterator at all, so this failure arises before any item is seen.
        walk(py::int_(3));
        FAIL() << "no failure";
    } catch (py::error_already_set& failure) {
        EXPECT_TRUE(failure.matches(PyExc_TypeError));
    }
}

TEST(ForEachEntry, WalksTheMappingsOwnItemsInItsOwnOrder) {
    EXPECT_EQ(entries(host_eval("{'a': 1, 'b': 2}")), (std::vector<std::string>{"a=1", "b=2"}));
    py::object ordered = host_eval("OrderedDict(a=1, b=2, c=3)");
    // Moving a key changes the order that OrderedDict keeps for itself, not that of the dict
    // beneath it. Reading the dict directly would still give a first.
    ordered.attr("move_to_end")("a");
    EXPECT_EQ(entries(ordered), (std::vector<std::string>{"b=2", "c=3", "a=1"}));
    EXPECT_EQ(entries(host_eval("Doubling(a=1)")), (std::vector<std::string>{"a=2"}));
}

TEST(UnpackPair, RefusesWhatIsNotAPairWithTheHostsWords) {
    struct Case {
        const char* entry;
        PyObject* kind;
        const char* words;
    };
    const Case cases[] = {
        {"(1,)", PyExc_ValueError, "not enough values to unpack (expected 2, got 1)"},
        {"(1, 2, 3)", PyExc_ValueError, "too many values to unpack (expected 2)"},
        {"5", PyExc_TypeError, "cannot unpack non-iterable int object"},
    };
    for (const Case& c : cases) {
        // Fresh objects for each case, so nothing from an earlier unpacking carries over.
        py::object first, second;
        try {
            unpack_pair(host_eval(c.entry), first, second);
            ADD_FAILURE() << c.entry << ": no failure";
        } catch (py::error_already_set& failure) {
            EXPECT_TRUE(failure.matches(c.kind)) << c.entry;
            EXPECT_EQ(std::string(py::str(failure.value())), c.words) << c.entry;
        }
    }
    py::object first, second;
    // Any iterable of two items will do, not just a tuple.
    unpack_pair(host_eval("[7, 8]"), first, second);
    EXPECT_EQ(first.cast<int>(), 7);
    EXPECT_EQ(second.cast<int>(), 8);
}

TEST(Guarded, HandlesOrdinaryFailuresAndLetsTheRestThrough) {
    // The second argument of guarded supplies the result when the step fails, so "handled" shows
    // that the fallback ran.
    auto answer = [](auto&& step) {
        return guarded(step, [] { return std::string("handled"); });
    };
    EXPECT_EQ(answer([] { return std::string("done"); }), "done");
    EXPECT_EQ(answer([]() -> std::string { throw std::runtime_error("core failure"); }), "handled");
    EXPECT_EQ(answer([]() -> std::string { throw std::bad_alloc(); }), "handled");
    EXPECT_EQ(answer([]() -> std::string {
                  // The Python error has to be set first, because error_already_set takes over the
                  // pending error when it is constructed.
                  PyErr_SetString(PyExc_KeyError, "name");
                  throw py::error_already_set();
              }),
              "handled");
    // These two derive from BaseException and not from Exception. Swallowing them would keep
    // Ctrl-C or sys.exit from ending the program.
    for (PyObject* kind : {PyExc_KeyboardInterrupt, PyExc_SystemExit}) {
        try {
            answer([kind]() -> std::string {
                PyErr_SetNone(kind);
                throw py::error_already_set();
            });
            ADD_FAILURE() << "handled an interruption";
        } catch (py::error_already_set& failure) {
            EXPECT_TRUE(failure.matches(kind));
        }
    }
}
