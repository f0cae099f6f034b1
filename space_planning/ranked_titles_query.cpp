// The ranked title list: the client's priority titles that its catalogue
// lists, each given its catalogue size and its location, ascending by `id`.
#include "core/gil_yield.hpp"
#include "core/iterate.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/sort.hpp"
#include "core/values.hpp"
#include "title_maps.hpp"

#include <memory>
#include <vector>

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

namespace {

struct Keys {
    PyObject* id = kept_interned("id");
    PyObject* name_vod = kept_interned("name_vod");
    PyObject* size = kept_interned("size");
    PyObject* location = kept_interned("location");
    PyObject* priority_vod = kept_interned("PriorityVod");
    PyObject* to_priority_vod = kept_interned("to_priority_vod");
};

const Keys& keys() {
    static const Keys made;
    return made;
}

// to_priority_vod: PriorityVod(**vod), every key of `vod` as the field of
// that name, `vod` read as it stands when its record is made. A plain dict
// that holds exactly the four fields becomes the module's own record class
// directly.
// `made_here` tells whether the maker made it.
py::object priority_vod_of(py::handle module, const RecordMaker& make, py::handle vod, bool* made_here = nullptr) {
    const Keys& key = keys();
    py::object record_class = module_global(module, key.priority_vod);
    if (PyDict_CheckExact(vod.ptr()) && PyDict_GET_SIZE(vod.ptr()) == 4 && make.serves(record_class)) {
        PyObject* values[4];
        PyObject* const fields[4] = {key.id, key.name_vod, key.size, key.location};
        int found = 0;
        while (found < 4 && (values[found] = PyDict_GetItemWithError(vod.ptr(), fields[found]))) ++found;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (found == 4) {
            if (made_here) *made_here = true;
            return make.make(values);
        }
    }
    py::dict fields;
    checked(PyDict_Merge(fields.ptr(), vod.ptr(), 1));
    return steal(PyObject_Call(record_class.ptr(), py::tuple().ptr(), fields.ptr()));
}

}  // namespace

NOLU_VOD_MODULE(ranked_titles_query, m) {
    import_names(m, {{"nolu.vod.client", "VodClientAPI"}});

    auto make = std::make_shared<RecordMaker>(make_record_class(m, "PriorityVod", {"id", "name_vod", "size", "location"}));

    py::object query = make_record_class(m, "RankedTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "global_vods_by_name", [](py::object self) { return client_list_by_name(self, "all"); });
    def_method(query, "locations_by_name", [](py::object self) { return client_list_by_name(self, "locations"); });
    py::object own_to_priority_vod = def_method(query, "to_priority_vod", [module, make](py::object self, py::object vod) {
        return priority_vod_of(module, *make, vod);
    }, py::arg("vod"));
    def_method(query, "execute", [module, make, own_to_priority_vod](py::object self) {
        const Keys& key = keys();
        GilYield yield;
        py::object catalogue = self.attr("global_vods_by_name")();
        py::object locations = self.attr("locations_by_name")();
        py::int_ no_size(0);

        // The records that passed the catalogue test, held by this pass.
        std::vector<py::object> working;
        py::object priority_vods = self.attr("vod_client").attr("priority_vods")();
        working.reserve(list_length(priority_vods));
        for_each_item(priority_vods, yield, [&](py::handle record) {
            py::object listed = get_or(catalogue, item(record, key.name_vod), py::none());
            if (listed.is_none() || !truthy(listed)) return;
            py::object located = get_or(locations, item(record, key.name_vod), py::none());
            set_item(record, key.size, get_or(listed, key.size, no_size));
            set_item(record, key.location, location_of(located, key.location));
            working.push_back(py::reinterpret_borrow<py::object>(record));
        });
        // Done with the maps: dropped before the records are made, so the
        // collections those set off do not walk them.
        priority_vods = py::object();
        catalogue = py::object();
        locations = py::object();

        // Every id is read before the first comparison.
        std::vector<py::object> ids;
        ids.reserve(working.size());
        for (const py::object& record : working) {
            ids.push_back(item(record, key.id));
            yield();
        }
        std::vector<size_t> order = stable_order(ids, yield);
        ids.clear();

        // self.to_priority_vod(vod) for each, in rank order.
        return convert_each(self, key.to_priority_vod, own_to_priority_vod, working, order,
                            [&](py::handle record, bool* made_here) { return priority_vod_of(module, *make, record, made_here); },
                            yield);
    });
}
