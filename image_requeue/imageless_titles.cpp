// The names of the titles whose images are missing, as the VOD API lists them.
#include "core/module_entry.hpp"
#include "core/record.hpp"

namespace py = pybind11;
using namespace nolu::core;

NOLU_VOD_MODULE(imageless_titles, m) {
    m.attr("VodClientAPI") = import_from("nolu.vod.title_requeue", "VodClientAPI");

    py::object imageless = make_record_class(m, "ImagelessTitles", {"vod_client"});
    def_method(imageless, "execute", [](py::object self) {
        return self.attr("vod_client").attr("missing_images")();
    });
}
