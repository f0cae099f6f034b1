#include "core/yaml.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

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
