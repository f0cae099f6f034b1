/* Starts the service: embeds the host, loads the conductor module under the
 * name "__main__" through its entry (as the host does when it imports with a
 * package context), so that its top level runs `main`; then lives while a
 * non-daemon worker thread runs. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/host_private.hpp"

/* `folder` (relative to the launcher's own folder) joined to that folder, in
 * `out`; 0 when the launcher's place is unknown. */
static int beside_launcher(const char* folder, char* out, size_t size) {
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return 0;
    exe[length] = 0;
    return snprintf(out, size, "%s/%s", dirname(exe), folder) < (int)size;
}

/* Puts `folder` on the host's path (first, or last) when it holds the package;
 * whether it does. */
static int add_package_folder(const char* folder, int first) {
    char probe[PATH_MAX + 16];
    snprintf(probe, sizeof probe, "%s/nolu/vod", folder);
    if (access(probe, F_OK) != 0) return 0;
    PyObject* path = PySys_GetObject("path"); /* borrowed */
    PyObject* entry = PyUnicode_FromString(folder);
    if (path && entry) {
        if (first) PyList_Insert(path, 0, entry);
        else PyList_Append(path, entry);
    }
    Py_XDECREF(entry);
    return 1;
}

/* Whether the host's path holds nolu.vod.conductor, found without importing
 * anything (an import of the parents would pin them to the wrong folder).
 * -1 with the host's error set when the lookup itself fails. */
static int host_path_holds_conductor(void) {
    static const char* const names[] = {"nolu", "nolu.vod", "nolu.vod.conductor"};
    PyObject* machinery = PyImport_ImportModule("importlib.machinery");
    if (!machinery) return -1;
    PyObject* finder = PyObject_GetAttrString(machinery, "PathFinder");
    Py_DECREF(machinery);
    if (!finder) return -1;
    int holds = 1;
    PyObject* locations = Py_None;
    Py_INCREF(locations);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        PyObject* found = PyObject_CallMethod(finder, "find_spec", "sO", names[i], locations);
        Py_DECREF(locations);
        locations = NULL;
        if (!found || found == Py_None) {
            holds = found ? 0 : -1;
            Py_XDECREF(found);
            break;
        }
        locations = PyObject_GetAttrString(found, "submodule_search_locations");
        Py_DECREF(found);
        if (!locations) {
            holds = -1;
            break;
        }
    }
    Py_XDECREF(locations);
    Py_DECREF(finder);
    return holds;
}

/* The build tree's package folder, beside bin/, comes first; else the host's
 * path; else the package installed under the launcher's own prefix. */
static int find_package(void) {
    char folder[PATH_MAX];
    if (beside_launcher("../python", folder, sizeof folder)) add_package_folder(folder, 1);
    int holds = host_path_holds_conductor();
    if (holds != 0) return holds;
    int known = beside_launcher("../" NOLU_VOD_SITE_PACKAGES_IN_PREFIX, folder, sizeof folder);
    if (known && add_package_folder(folder, 0)) return 0;
    PyErr_Format(PyExc_ImportError, "nolu.vod.conductor is neither on the host's path nor in %s",
                 known ? folder : "the launcher's prefix (its own place is unknown)");
    return -1;
}

static char* conductor_path(void) {
    PyObject* util = PyImport_ImportModule("importlib.util");
    if (!util) return NULL;
    PyObject* found = PyObject_CallMethod(util, "find_spec", "s", "nolu.vod.conductor");
    Py_DECREF(util);
    if (!found) return NULL;
    if (found == Py_None) {
        Py_DECREF(found);
        PyErr_SetString(PyExc_ImportError, "module nolu.vod.conductor not found");
        return NULL;
    }
    PyObject* origin = PyObject_GetAttrString(found, "origin");
    Py_DECREF(found);
    if (!origin) return NULL;
    const char* text = PyUnicode_AsUTF8(origin);
    char* copy = text ? strdup(text) : NULL;
    Py_DECREF(origin);
    return copy;
}

static int run(void) {
    if (find_package() < 0) return 1;
    char* path = conductor_path();
    if (!path) return 1;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "nolu-vod-conductor: cannot load %s: %s\n", path, dlerror());
        free(path);
        return 1;
    }
    free(path);
    PyObject* (*entry)(void) = (PyObject * (*)(void)) dlsym(library, "PyInit_conductor");
    if (!entry) {
        fprintf(stderr, "nolu-vod-conductor: no PyInit_conductor: %s\n", dlerror());
        return 1;
    }
    const char* saved = nolu_vod_host_package_context();
    nolu_vod_set_host_package_context("__main__");
    PyObject* module = entry();
    nolu_vod_set_host_package_context(saved);
    if (!module) return 1;
    Py_DECREF(module);
    return 0;
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    Py_Initialize();
    int status = run();
    if (status != 0 && PyErr_Occurred()) PyErr_Print();
    if (Py_FinalizeEx() < 0 && status == 0) status = 120;
    return status;
}
