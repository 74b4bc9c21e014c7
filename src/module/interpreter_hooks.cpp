// What the engine and the interpreter need of each other beyond the methods: waits for
// the capture thread without the interpreter lock, and recordings ended before the
// interpreter shuts down.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

// Python threads and the capture thread's callbacks can run while the engine waits
// for the capture thread, whether the wait comes from stop, a start that finishes an
// earlier stop, or the destruction of a recorder with the interpreter lock held.
void wait_without_interpreter_lock(void (*wait)(void*), void* context) {
    if (Py_IsInitialized() && thread_holds_interpreter_lock()) {
        py::gil_scoped_release release;
        wait(context);
    } else {
        wait(context);
    }
}

}  // namespace

void install_blocking_wait() { kelvane::set_blocking_wait(&wait_without_interpreter_lock); }

void stop_recordings_at_exit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release release;
        kelvane::stop_all_recordings();
    }));
}

}  // namespace kelvane::bindings
