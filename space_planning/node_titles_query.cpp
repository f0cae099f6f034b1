// The titles the node holds, each given its location, in the client's order.
#include "core/gil_yield.hpp"
#include "core/iterate.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/values.hpp"
#include "title_maps.hpp"

#include <memory>
#include <vector>

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

namespace {

struct Keys {
    PyObject* name = kept_interned("name");
    PyObject* size = kept_interned("size");
    PyObject* location = kept_interned("location");
    PyObject* local_vod = kept_interned("LocalVod");
    PyObject* to_local_vod = kept_interned("to_local_vod");
};

const Keys& keys() {
    static const Keys made;
    return made;
}

// to_local_vod: LocalVod(name=vod["name"], size=vod["size"],
// location=vod["location"]), `vod` read as it stands when its record is
// made. The module's own record class is made directly.
// `made_here` tells whether the maker made it.
py::object local_vod_of(py::handle module, const RecordMaker& make, py::handle vod, bool* made_here = nullptr) {
    const Keys& key = keys();
    py::object record_class = module_global(module, key.local_vod);
    py::object values[] = {item(vod, key.name), item(vod, key.size), item(vod, key.location)};
    if (make.serves(record_class)) {
        if (made_here) *made_here = true;
        return make(values[0], values[1], values[2]);
    }
    py::dict fields;
    checked(PyDict_SetItem(fields.ptr(), key.name, values[0].ptr()));
    checked(PyDict_SetItem(fields.ptr(), key.size, values[1].ptr()));
    checked(PyDict_SetItem(fields.ptr(), key.location, values[2].ptr()));
    return steal(PyObject_Call(record_class.ptr(), py::tuple().ptr(), fields.ptr()));
}

}  // namespace

NOLU_VOD_MODULE(node_titles_query, m) {
    import_names(m, {{"nolu.vod.client", "VodClientAPI"}});

    auto make = std::make_shared<RecordMaker>(make_record_class(m, "LocalVod", {"name", "size", "location"}));

    py::object query = make_record_class(m, "NodeTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "locations_by_name", [](py::object self) { return client_list_by_name(self, "locations"); });
    py::object own_to_local_vod = def_method(query, "to_local_vod", [module, make](py::object self, py::object vod) {
        return local_vod_of(module, *make, vod);
    }, py::arg("vod"));
    def_method(query, "execute", [module, make, own_to_local_vod](py::object self) {
        const Keys& key = keys();
        GilYield yield;
        py::object locations = self.attr("locations_by_name")();
        // Every record, held by this pass.
        std::vector<py::object> working;
        py::object local_vods = self.attr("vod_client").attr("local_vods")();
        working.reserve(list_length(local_vods));
        for_each_item(local_vods, yield, [&](py::handle record) {
            py::object located = get_or(locations, item(record, key.name), py::none());
            set_item(record, key.location, location_of(located, key.location));
            working.push_back(py::reinterpret_borrow<py::object>(record));
        });
        local_vods = py::object();
        locations = py::object();

        // self.to_local_vod(vod) for each, in order.
        return convert_each(self, key.to_local_vod, own_to_local_vod, working,
                            std::views::iota(size_t{0}, working.size()),
                            [&](py::handle record, bool* made_here) { return local_vod_of(module, *make, record, made_here); },
                            yield);
    });
}
