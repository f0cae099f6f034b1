// The ranked title list: the client's priority titles that its catalogue
// lists, each given its catalogue size and its location, ascending by `id`.
#include "core/gil_yield.hpp"
#include "core/host.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/sort.hpp"
#include "title_maps.hpp"

#include <vector>

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

namespace {

// PriorityVod(**vod): every key of the record as the field of that name.
py::object priority_vod_of(py::handle record_class, py::handle vod) {
    py::dict fields;
    if (PyDict_Merge(fields.ptr(), vod.ptr(), 1) != 0) throw py::error_already_set();
    PyObject* made = PyObject_Call(record_class.ptr(), py::tuple().ptr(), fields.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace

NOLU_VOD_MODULE(ranked_titles_query, m) {
    m.attr("VodClientAPI") = import_from("nolu.vod.client", "VodClientAPI");

    make_record_class(m, "PriorityVod", {"id", "name_vod", "size", "location"});

    py::object query = make_record_class(m, "RankedTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "global_vods_by_name", [](py::object self) {
        GilYield yield;
        return by_name(self.attr("vod_client").attr("all")(), yield);
    });
    def_method(query, "locations_by_name", [](py::object self) {
        GilYield yield;
        return by_name(self.attr("vod_client").attr("locations")(), yield);
    });
    py::object own_to_priority_vod = def_method(query, "to_priority_vod", [module](py::object self, py::object vod) {
        return priority_vod_of(module.attr("PriorityVod"), vod);
    }, py::arg("vod"));
    def_method(query, "execute", [module, own_to_priority_vod](py::object self) {
        GilYield yield;
        py::object catalogue = self.attr("global_vods_by_name")();
        py::object locations = self.attr("locations_by_name")();
        py::object id = interned("id"), name_vod = interned("name_vod"), size = interned("size"),
                   location = interned("location");
        py::int_ no_size(0);

        // A record that passed, with what this pass read from it and wrote
        // into it. A plain dict's id is read as it goes by; the ids are
        // still all read before the first comparison.
        struct Passed {
            py::object record, id, name_vod, size, location;
            bool exactly_the_fields;
        };
        py::object priority_vods = self.attr("vod_client").attr("priority_vods")();
        std::vector<Passed> working;
        working.reserve(list_length(priority_vods));
        for (py::handle record : py::iter(priority_vods)) {
            py::object title = item(record, name_vod);
            py::object listed = get_or_none(catalogue, title);
            if (!listed.is_none() && truthy(listed)) {
                py::object located = get_or_none(locations, item(record, name_vod));
                Passed passed{py::reinterpret_borrow<py::object>(record), py::object(), std::move(title),
                              item_or(listed, size, no_size), py::object(), false};
                set_item(record, size, passed.size);
                passed.location = location_of(located, location);
                set_item(record, location, passed.location);
                if (PyDict_CheckExact(record.ptr())) {
                    passed.id = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(record.ptr(), id.ptr()));
                    if (!passed.id && PyErr_Occurred()) throw py::error_already_set();
                    passed.exactly_the_fields = passed.id && PyDict_GET_SIZE(record.ptr()) == 4;
                }
                working.push_back(std::move(passed));
            }
            yield();
        }

        // Done with the maps: dropped before the records are made, so the
        // collections those set off do not walk them. The records stay held
        // by `working`, so the list goes at once.
        priority_vods = py::object();
        catalogue = py::object();
        locations = py::object();

        std::vector<py::object> ids;
        ids.reserve(working.size());
        for (const Passed& passed : working) {
            ids.push_back(passed.id ? passed.id : item(passed.record, id));
            yield();
        }
        std::vector<size_t> order = stable_order(ids, yield);
        ids.clear();

        py::list ranked;
        py::object to_priority_vod = self.attr("to_priority_vod");
        if (!is_own_method(to_priority_vod, self, own_to_priority_vod)) {
            for (size_t position : order) {
                ranked.append(to_priority_vod(working[position].record));
                yield();
            }
            return ranked;
        }
        // Our own to_priority_vod: a record holding exactly the four fields
        // becomes its PriorityVod straight away; any other goes the whole
        // way, for the same result or the same failure.
        py::object record_class = module.attr("PriorityVod");
        std::optional<RecordMaker> make = RecordMaker::of(record_class);
        for (size_t position : order) {
            const Passed& passed = working[position];
            py::object made = make && passed.exactly_the_fields
                                  ? (*make)(passed.id, passed.name_vod, passed.size, passed.location)
                                  : priority_vod_of(record_class, passed.record);
            if (PyList_Append(ranked.ptr(), made.ptr()) != 0) throw py::error_already_set();
            yield();
        }
        // Let go of the client's records a piece at a time, as they were taken.
        for (Passed& passed : working) {
            passed = Passed{};
            yield();
        }
        return ranked;
    });
}
