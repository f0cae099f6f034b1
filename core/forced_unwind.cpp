// A thread the host ends never unwinds through our frames.
//
// CPython 3.8 to 3.11 end a daemon thread that wants the GIL back once the
// host has begun to finalize with pthread_exit: a forced unwind, which runs
// the cleanups of every C++ frame on the way, whatever host code the thread
// was in when it let the GIL go (a hand-over of ours, a blocking call, the
// client's own code, a __del__ run by a release). Our frames' cleanups drop
// host references, and without the GIL, while the main thread tears the host
// down, that is a crash at exit. Catching the unwind at each call into the
// host cannot cover them all (destructors among them), so every frame of
// this module's C++ code answers it in one place: its personality routine,
// which the unwinder asks before it runs a frame's cleanups. A forced unwind
// stops there and the thread waits for the process to end; every other
// unwind goes to the C++ runtime's own routine.
#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>

namespace {

_Unwind_Personality_Fn runtime_personality() {
    static const _Unwind_Personality_Fn found = [] {
        void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = runtime ? dlsym(runtime, "__gxx_personality_v0") : nullptr;
        if (!symbol) {
            std::fputs("nolu.vod: the C++ runtime's personality routine was not found\n", stderr);
            std::abort();
        }
        return reinterpret_cast<_Unwind_Personality_Fn>(symbol);
    }();
    return found;
}

// Resolved when the module is loaded, not in the middle of an unwind.
const _Unwind_Personality_Fn resolved_at_load = runtime_personality();

}  // namespace

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) {
        for (;;) pause();
    }
    return runtime_personality()(version, actions, exception_class, exception, context);
}
