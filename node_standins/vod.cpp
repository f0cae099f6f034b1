// Stand-in for the node's VOD module: its worker only says that it started.
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"

namespace py = pybind11;
using namespace nolu::core;

NOLU_VOD_MODULE(vod, m) {
    py::object vod = make_class(m, "Vod");
    def_method(vod, "iniciaThread", [](py::object) {
        log(root_logger(), "info", "[VOD] - node VOD worker started");
    });
}
