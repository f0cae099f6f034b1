// The ranked title list: the client's priority titles that its catalogue
// lists, each given its catalogue size and its location, ascending by `id`.
#include "core/host.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "title_maps.hpp"

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

namespace {

// A stable sort by each record's `id`, with the host's less-than. Every id is
// read before the first comparison, so a record without one fails the same
// way whatever the list holds.
py::list sorted_by_id(const py::list& records) {
    py::str id("id");
    py::list ids;
    for (py::handle record : records) ids.append(item(record, id));
    py::object order = py::module_::import("builtins").attr("sorted")(
        py::module_::import("builtins").attr("range")(py::len(records)), py::arg("key") = ids.attr("__getitem__"));
    py::list sorted;
    for (py::handle position : order) sorted.append(records[position]);
    return sorted;
}

}  // namespace

NOLU_VOD_MODULE(ranked_titles_query, m) {
    m.attr("VodClientAPI") = import_from("nolu.vod.client", "VodClientAPI");

    make_record_class(m, "PriorityVod", {"id", "name_vod", "size", "location"});

    py::object query = make_record_class(m, "RankedTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "global_vods_by_name", [](py::object self) {
        return by_name(self.attr("vod_client").attr("all")());
    });
    def_method(query, "locations_by_name", [](py::object self) {
        return by_name(self.attr("vod_client").attr("locations")());
    });
    def_method(query, "to_priority_vod", [module](py::object self, py::object vod) {
        py::dict fields;
        if (PyDict_Merge(fields.ptr(), vod.ptr(), 1) != 0) throw py::error_already_set();
        py::object record_class = module.attr("PriorityVod");
        PyObject* made = PyObject_Call(record_class.ptr(), py::tuple().ptr(), fields.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }, py::arg("vod"));
    def_method(query, "execute", [](py::object self) {
        py::object catalogue = self.attr("global_vods_by_name")();
        py::object locations = self.attr("locations_by_name")();
        py::str name_vod("name_vod"), size("size"), location("location");
        py::int_ no_size(0);
        py::list working;
        for (py::handle record : py::iter(self.attr("vod_client").attr("priority_vods")())) {
            py::object listed = get_or_none(catalogue, item(record, name_vod));
            if (listed.is_none() || !truthy(listed)) continue;
            py::object located = get_or_none(locations, item(record, name_vod));
            set_item(record, size, item_or(listed, "size", no_size));
            set_item(record, location, location_of(located));
            working.append(record);
        }
        py::list ranked;
        py::object to_priority_vod = self.attr("to_priority_vod");
        for (py::handle record : sorted_by_id(working)) ranked.append(to_priority_vod(record));
        return ranked;
    });
}
