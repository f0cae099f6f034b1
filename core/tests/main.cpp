#include <gtest/gtest.h>
#include <pybind11/embed.h>

#if defined(__SANITIZE_ADDRESS__)
// The embedded host and pybind11's registry keep their memory until the
// process ends, by design; leaks of our own stay reported.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libpython3\n"
           "leak:pybind11::detail::get_local_internals\n";
}
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    pybind11::scoped_interpreter host;
    return RUN_ALL_TESTS();
}
