// The titles the node holds, each given its location, in the client's order.
#include "core/gil_yield.hpp"
#include "core/host.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "title_maps.hpp"

#include <vector>

namespace py = pybind11;
using namespace nolu::core;
using namespace nolu::space_planning;

namespace {

// The record's name, size and location, read by key in that order.
struct LocalVodKeys {
    py::object name = interned("name"), size = interned("size"), location = interned("location");

    py::object local_vod_of(py::handle record_class, const std::optional<RecordMaker>& make, py::handle vod) const {
        py::object values[] = {item(vod, name), item(vod, size), item(vod, location)};
        if (make) return (*make)(values[0], values[1], values[2]);
        PyObject* made = PyObject_Call(record_class.ptr(), py::tuple().ptr(),
                                       py::dict(py::arg("name") = values[0], py::arg("size") = values[1],
                                                py::arg("location") = values[2]).ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
};

}  // namespace

NOLU_VOD_MODULE(node_titles_query, m) {
    m.attr("VodClientAPI") = import_from("nolu.vod.client", "VodClientAPI");

    make_record_class(m, "LocalVod", {"name", "size", "location"});

    py::object query = make_record_class(m, "NodeTitlesQuery", {"vod_client"});
    py::object module = m;

    def_method(query, "locations_by_name", [](py::object self) {
        GilYield yield;
        return by_name(self.attr("vod_client").attr("locations")(), yield);
    });
    py::object own_to_local_vod = def_method(query, "to_local_vod", [module](py::object self, py::object vod) {
        py::object record_class = module.attr("LocalVod");
        return LocalVodKeys().local_vod_of(record_class, RecordMaker::of(record_class), vod);
    }, py::arg("vod"));
    def_method(query, "execute", [module, own_to_local_vod](py::object self) {
        GilYield yield;
        py::object locations = self.attr("locations_by_name")();
        LocalVodKeys keys;
        // Each record with what this pass read from it and wrote into it; a
        // plain dict's size is read as it goes by, and a missing one still
        // fails only once every record has its location.
        struct Held {
            py::object record, name, location, size;
        };
        py::object local_vods = self.attr("vod_client").attr("local_vods")();
        std::vector<Held> working;
        working.reserve(list_length(local_vods));
        for (py::handle record : py::iter(local_vods)) {
            Held held{py::reinterpret_borrow<py::object>(record), item(record, keys.name), py::object(),
                      py::object()};
            held.location = location_of(get_or_none(locations, held.name), keys.location);
            set_item(record, keys.location, held.location);
            if (PyDict_CheckExact(record.ptr())) {
                held.size = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(record.ptr(), keys.size.ptr()));
                if (!held.size && PyErr_Occurred()) throw py::error_already_set();
            }
            working.push_back(std::move(held));
            yield();
        }
        // The records stay held by `working`, so the list goes at once.
        local_vods = py::object();
        locations = py::object();
        py::list local;
        py::object to_local_vod = self.attr("to_local_vod");
        if (is_own_method(to_local_vod, self, own_to_local_vod)) {
            py::object record_class = module.attr("LocalVod");
            std::optional<RecordMaker> make = RecordMaker::of(record_class);
            for (const Held& held : working) {
                py::object made = make && held.size ? (*make)(held.name, held.size, held.location)
                                                    : keys.local_vod_of(record_class, make, held.record);
                if (PyList_Append(local.ptr(), made.ptr()) != 0) throw py::error_already_set();
                yield();
            }
        } else {
            for (const Held& held : working) {
                local.append(to_local_vod(held.record));
                yield();
            }
        }
        // Let go of the client's records a piece at a time, as they were taken.
        for (Held& held : working) {
            held = Held{};
            yield();
        }
        return local;
    });
}
