#include "json.hpp"

#include "text.hpp"
#include "values.hpp"

namespace nolu::core {

py::object json_loads(std::string_view text) {
    return py::module_::import("json").attr("loads")(decode_text(text));
}

std::string json_dumps(py::handle value) {
    return utf8(py::module_::import("json").attr("dumps")(value));
}

}  // namespace nolu::core
