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

/* The package folder of the build tree, beside bin/, comes first; otherwise
 * the installed site-packages serve. */
static void add_build_tree_package(void) {
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return;
    exe[length] = 0;
    char python_dir[PATH_MAX + 16];
    snprintf(python_dir, sizeof python_dir, "%s/../python", dirname(exe));
    char probe[PATH_MAX + 32];
    snprintf(probe, sizeof probe, "%s/nolu/vod", python_dir);
    if (access(probe, F_OK) != 0) return;
    PyObject* path = PySys_GetObject("path"); /* borrowed */
    PyObject* entry = PyUnicode_FromString(python_dir);
    if (path && entry) PyList_Insert(path, 0, entry);
    Py_XDECREF(entry);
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
    add_build_tree_package();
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
    const char* saved = _Py_PackageContext;
    _Py_PackageContext = "__main__";
    PyObject* module = entry();
    _Py_PackageContext = saved;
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
