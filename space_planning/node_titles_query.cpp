// The titles the node holds, each given its location, in the client's order.
#include "core/host.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "title_maps.hpp"

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

NOLU_VOD_MODULE(node_titles_query, m) {
    m.attr("VodClientAPI") = import_from("nolu.vod.client", "VodClientAPI");

    make_record_class(m, "LocalVod", {"name", "size", "location"});

    py::object query = make_record_class(m, "NodeTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "locations_by_name", [](py::object self) {
        return by_name(self.attr("vod_client").attr("locations")());
    });
    def_method(query, "to_local_vod", [module](py::object self, py::object vod) {
        py::object name = item(vod, "name");
        py::object size = item(vod, "size");
        py::object location = item(vod, "location");
        return module.attr("LocalVod")(py::arg("name") = name, py::arg("size") = size,
                                       py::arg("location") = location);
    }, py::arg("vod"));
    def_method(query, "execute", [](py::object self) {
        py::object locations = self.attr("locations_by_name")();
        py::str name("name"), location("location");
        py::list working;
        for (py::handle record : py::iter(self.attr("vod_client").attr("local_vods")())) {
            py::object located = get_or_none(locations, item(record, name));
            set_item(record, location, location_of(located));
            working.append(record);
        }
        py::list held;
        py::object to_local_vod = self.attr("to_local_vod");
        for (py::handle record : working) held.append(to_local_vod(record));
        return held;
    });
}
