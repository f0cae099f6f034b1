// One planning run: which ranked titles to download locally, given the free
// space of the VOD storage volume and the root file system, and which of the
// node's own titles to give up when the volume runs short.
#include "core/gil_yield.hpp"
#include "core/host_errors.hpp"
#include "core/iterate.hpp"
#include "core/logging.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"
#include "core/ref.hpp"
#include "core/values.hpp"
#include "title_maps.hpp"

namespace py = pybind11;
using namespace nolu::core;
using nolu::space_planning::module_global;

namespace {

// The host's `a != b`, in full: a rich comparison without the identity
// shortcut of pybind11's not_equal (PyObject_RichCompareBool).
bool differs(py::handle a, py::handle b) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE))); }

bool below_zero(py::handle value) { return value < py::int_(0); }

// A key that cannot be hashed makes PySet_Contains return -1, so the result passes through
// `checked` before it is compared with 1.
bool in_set(py::handle set, py::handle key) { return checked(PySet_Contains(set.ptr(), key.ptr())) == 1; }

// PyList_Append takes a reference of its own, so a borrowed handle from a walk can be passed as it
// is.
void append(py::handle list, py::handle value) { checked(PyList_Append(list.ptr(), value.ptr())); }

py::object new_set() { return steal(PySet_New(nullptr)); }

// target.<name>(), the name made once.
py::object call_method(py::handle target, py::handle name) {
    // The closing nullptr marks the end of the variable argument list; the call has no arguments
    // besides the target.
    return steal(PyObject_CallMethodObjArgs(target.ptr(), name.ptr(), nullptr));
}

// The walk and, on a VOD storage shortfall, the delete rule.
py::list choose_downloads(py::handle module, py::object self, py::object priority_vods, py::object local_vods) {
    static PyObject* const mounted = kept_interned("is_vod_volume_mounted");
    static PyObject* const extra_name = kept_interned("EXTRA_SPACE_FOR_ASSETS");
    static PyObject* const name_vod = kept_interned("name_vod");
    static PyObject* const name = kept_interned("name");
    static PyObject* const size = kept_interned("size");
    static PyObject* const location = kept_interned("location");
    static PyObject* const cloud = kept_interned("cloud");
    static PyObject* const margin_name = kept_interned("SAFETY_MARGIN_SPACE");
    py::object gauge = self.attr("disk_gauge");
    // Division here is the host's true division, so fractions survive: a size of 512 counts as
    // 0.5, not 0.
    py::int_ per_gib(1024), zero(0);
    GilYield yield;

    py::list result;
    // The safety margin comes off once, before the walk, so the running figure is what may still
    // be spent: 12 free with a margin of 5 starts at 7.
    py::object vod_storage_free_space =
        gauge.attr("get_vod_storage_free_space")() - module_global(module, margin_name);
    py::object root_free_space = gauge.attr("get_root_free_space")();
    // The extra space per title is charged to one side only: with the volume mounted it is 0 here
    // and the loop takes it from the root file system; otherwise it is added to each title's size.
    py::object additional_size_mb =
        truthy(call_method(gauge, mounted)) ? py::object(zero) : module_global(module, extra_name);

    py::object local_vods_names = new_set();
    for_each_item(local_vods, yield, [&](py::handle vod) { set_add(local_vods_names, attribute(vod, name)); });
    // Held by this pass alone: a C++ list of its own references.
    std::vector<py::object> not_existing_locally;
    // Keeps the ranking order, which the walk below relies on to serve the highest ranked titles
    // first.
    for_each_item(priority_vods, yield, [&](py::handle vod) {
        if (!in_set(local_vods_names, attribute(vod, name_vod)))
            not_existing_locally.push_back(py::reinterpret_borrow<py::object>(vod));
    });
    local_vods_names = py::object();

    // The cost is subtracted before the test, and the first title that does not fit ends the walk;
    // smaller titles further down are not tried. With the volume mounted, 7 to spend and sizes
    // 4096, 2048 and 3072, the figure goes 3, 1, -2: two titles are taken. The negative figure is
    // left standing, since the delete rule below reads it as the sign of a shortfall.
    for (const py::object& vod : not_existing_locally) {
        if (truthy(call_method(gauge, mounted)))
            root_free_space = root_free_space - module_global(module, extra_name) / per_gib;
        vod_storage_free_space = vod_storage_free_space - (attribute(vod, size) + additional_size_mb) / per_gib;
        // Strictly below zero: a title that uses up the space exactly is still taken.
        if (vod_storage_free_space < zero || root_free_space < zero) break;
        append(result, vod);
        yield();
    }

    py::object chosen_names = new_set();
    for_each_item(result, yield, [&](py::handle vod) { set_add(chosen_names, attribute(vod, name_vod)); });
    // Compared by name, so a second entry with the name of a chosen title does not count as left
    // over.
    bool remaining = false;
    for (const py::object& vod : not_existing_locally) {
        if (!in_set(chosen_names, attribute(vod, name_vod))) remaining = true;
        yield();
    }
    not_existing_locally.clear();
    // Deleting needs both a shortfall on the VOD storage and a missing title left out. A walk
    // stopped by the root file system alone leaves the storage figure at zero or more and deletes
    // nothing.
    if (!(vod_storage_free_space < zero) || !remaining) return result;

    // The names of the node's titles that are neither in the cloud nor ranked,
    // in the node's order.
    std::vector<py::object> local_not_cloud_vods;
    // A title whose location is None also differs from "cloud" and so is collected.
    for_each_item(local_vods, yield, [&](py::handle vod) {
        if (differs(attribute(vod, location), cloud)) local_not_cloud_vods.push_back(attribute(vod, name));
    });
    py::object priority_vods_by_name = new_set();
    for_each_item(priority_vods, yield, [&](py::handle vod) { set_add(priority_vods_by_name, attribute(vod, name_vod)); });
    py::list vods_to_exclude;
    // Ranked titles are spared even when this run did not choose them for download.
    for (const py::object& vod_name : local_not_cloud_vods) {
        if (!in_set(priority_vods_by_name, vod_name)) append(vods_to_exclude, vod_name);
        yield();
    }
    // One call carries the whole list, and an empty list makes no call. The space this may free is
    // not counted in this run: `result` stays as the walk left it.
    if (truthy(vods_to_exclude)) self.attr("vod_client").attr("delete")(vods_to_exclude);
    return result;
}

// Asks the client to schedule everything in the cloud when it has titles
// available; its failures are logged and the run goes on.
void schedule_cloud(py::object self) {
    // error_already_set is itself a std::exception, so its handler has to come first. What it
    // rethrows leaves the function and does not reach the second handler.
    try {
        py::object client = self.attr("vod_client");
        if (!truthy(client.attr("availables")())) return;
        client.attr("schedule_all")("cloud");
        log(root_logger(), "info", "Scheduling all vods in cloud");
    } catch (py::error_already_set& failure) {
        // Only what the host counts as an error; interruptions go on.
        if (!failure.matches(PyExc_Exception)) throw;
        log(root_logger(), "error", "Error on scheduling all vods in cloud: " + current_failure_text());
    } catch (const std::exception&) {
        log(root_logger(), "error", "Error on scheduling all vods in cloud: " + current_failure_text());
    }
}

}  // namespace

NOLU_VOD_MODULE(space_planner, m) {
    import_names(m, {
        {"nolu.vod.client", "VodClientAPI"},
        {"nolu.vod.disk_gauge", "DiskGauge"},
        {"nolu.vod.node_titles_query", "LocalVod"},
        {"nolu.vod.node_titles_query", "NodeTitlesQuery"},
        {"nolu.vod.ranked_titles_query", "PriorityVod"},
        {"nolu.vod.ranked_titles_query", "RankedTitlesQuery"},
    });

    // The two constants apply at different scales: the extra space is added to a title's size
    // before the division by 1024, the margin is taken straight from the free space. Both are
    // looked up on the module at each run, so a value changed there takes effect in the next one.
    m.attr("EXTRA_SPACE_FOR_ASSETS") = 9;
    m.attr("SAFETY_MARGIN_SPACE") = 5;

    py::object planner =
        make_record_class(m, "SpacePlanner", {"node_titles_query", "ranked_titles_query", "disk_gauge", "vod_client"});
    make_record_class(m, "VodPriorityResult", {"vods_to_be_download", "space_after_download"});
    py::object module = m;

    def_method(planner, "execute", [module](py::object self) -> py::object {
        py::object gauge = self.attr("disk_gauge");
        py::object volume = truthy(gauge.attr("is_vod_volume_mounted")()) ? gauge.attr("get_vod_storage_free_space")()
                                                                          : gauge.attr("get_root_free_space")();
        // With a margin of 5, 4.5 free ends the run here and exactly 5 goes on. The early end
        // returns None instead of a result record, before either query runs and without scheduling
        // the cloud.
        if (below_zero(volume - module.attr("SAFETY_MARGIN_SPACE"))) {
            log(root_logger(), "info", "Not enough space in vod storage");
            return py::none();
        }
        py::object priority_vods = self.attr("ranked_titles_query").attr("execute")();
        py::object local_vods = self.attr("node_titles_query").attr("execute")();
        // Looked up on `self`, as the other steps are, so a replaced method is honoured. Any
        // delete request goes out inside this call, ahead of the local scheduling below.
        py::object chosen = self.attr("vods_to_be_download")(priority_vods, local_vods);
        if (truthy(chosen))
            self.attr("vod_client").attr("schedule_local")(py::arg("vods") = self.attr("to_minimal")(chosen));
        // Runs even when nothing was chosen. A failure of the local scheduling above, unlike one
        // in here, leaves `execute` at once.
        schedule_cloud(self);
        GilYield yield;
        // `chosen` is a separate list holding its own references, so its titles remain usable for
        // the sizes below.
        release_in_pieces(priority_vods, yield);
        release_in_pieces(local_vods, yield);
        py::list sizes;
        py::object size = interned("size");
        for_each_item(chosen, yield, [&](py::handle vod) { append(sizes, attribute(vod, size)); });
        return module.attr("VodPriorityResult")(chosen, self.attr("calculate_total_size")(sizes));
    });
    def_method(planner, "vods_to_be_download", [module](py::object self, py::object priority_vods, py::object local_vods) {
        return choose_downloads(module, self, priority_vods, local_vods);
    }, py::arg("priority_vods"), py::arg("local_vods"));
    // Gives one record per title, in the order received. The map is fetched once per call; where
    // the client lists a name twice, the later record is used.
    def_method(planner, "to_minimal", [](py::object self, py::object vods_to_be_download) {
        py::object by_name = self.attr("minimal_by_name")();
        py::object name_vod = interned("name_vod");
        py::list minimal;
        GilYield yield;
        for_each_item(vods_to_be_download, yield,
                      [&](py::handle vod) { append(minimal, item(by_name, attribute(vod, name_vod))); });
        return minimal;
    }, py::arg("vods_to_be_download"));
    def_method(planner, "minimal_by_name", [](py::object self) {
        return nolu::space_planning::client_list_by_name(self, "minimal");
    });
    // Sizes of None are skipped and each other entry is divided by 1024: 2048, None and 512 give
    // 2.5. An empty list gives the integer 0. The extra space per title is not part of this total.
    def_method(planner, "calculate_total_size", [](py::object self, py::object sizes) {
        py::object total = py::int_(0);
        py::int_ per_gib(1024);
        GilYield yield;
        for_each_item(sizes, yield, [&](py::handle entry) {
            if (!entry.is_none()) total = total + entry / per_gib;
        });
        return total;
    }, py::arg("sizes"));
}
