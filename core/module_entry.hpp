// The module-initialisation entry of every deliverable.
//
//   NOLU_VOD_MODULE(disk_gauge, m) { ...top level, using `m`... }
//
// defines the one exported symbol PyInit_disk_gauge. The entry names the
// module after the host's package context (the full dotted name it imports,
// or "__main__"), creates it for interface version 1013, registers it in
// sys.modules before the top level runs, and removes it again when the top
// level fails, so that the import fails with that failure and a later import
// runs the entry again.
//
// The top level's own imports are here too: a module binds what it imports
// as host code's `from module import name` would, at the top level, so that a
// caller may replace a collaborator on the module.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace nolu::core {

// `from module import name`, with the host's ImportError when the module
// lacks the name.
pybind11::object import_from(const char* module, const char* name);

struct Import {
    const char* module;
    const char* name;
};
// The top level's `from module import name` lines, in their order: each name
// bound on `target` under its own name.
void import_names(pybind11::module_& target, std::initializer_list<Import> imports);

using TopLevel = void (*)(pybind11::module_&);

// Called by the macro below; `definition` and `name` are the deliverable's own statics.
PyObject* module_entry(const char* short_name, PyModuleDef& definition, std::string& name,
                       TopLevel top_level) noexcept;

}  // namespace nolu::core

#define NOLU_VOD_MODULE(short_name, module)                                                      \
    static void nolu_vod_top_level_##short_name(pybind11::module_& module);                    \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##short_name() {        \
        static PyModuleDef definition{};                                                         \
        static std::string name;                                                                 \
        return ::nolu::core::module_entry(#short_name, definition, name,                        \
                                          &nolu_vod_top_level_##short_name);                    \
    }                                                                                            \
    static void nolu_vod_top_level_##short_name(pybind11::module_& module)
