// Free space of the root file system and of the VOD storage volume, and
// whether that volume is mounted. Every call asks the system anew.
#include "core/fs.hpp"
#include "core/gil.hpp"
#include "core/module_entry.hpp"
#include "core/record.hpp"

namespace py = pybind11;
using namespace nolu::core;

namespace {

constexpr const char* kRootPath = "/";
constexpr const char* kVodStoragePath = "/var/www/vod";

double free_space(const char* path) {
    return without_gil([path] { return fs::free_gib(path); });
}

}  // namespace

NOLU_VOD_MODULE(disk_gauge, m) {
    py::object gauge = make_record_class(m, "DiskGauge", {});
    def_method(gauge, "get_root_free_space", [](py::object) { return free_space(kRootPath); });
    def_method(gauge, "get_vod_storage_free_space", [](py::object) { return free_space(kVodStoragePath); });
    def_method(gauge, "is_vod_volume_mounted", [](py::object) {
        return without_gil([] { return fs::is_mount_point(kVodStoragePath); });
    });
}
