#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "pulse_api.h"

namespace kelvane::platform::pulse {

LibpulseFunctions libpulse_functions;

namespace {

// The client library's soname: the ABI it keeps since its first release.
constexpr const char* libpulse_soname = "libpulse.so.0";

// The process this file was loaded in: any other process that runs it is a fork.
const pid_t loading_process = getpid();

std::mutex loading;
pid_t loaded_in = 0;  // the process the functions were resolved for; guarded by `loading`
bool loaded = false;  // and whether they were

// libpulse refuses for good, in a process forked from one that used it, to make a
// context (it tells a fork by its pid): a fork's connections need a copy of the library
// of their own, in a link namespace of its own. The inherited copy stays loaded, as
// the parent's connections that the child inherited still point into it.
bool resolve_all(bool fresh_copy) {
    void* library = fresh_copy ? dlmopen(LM_ID_NEWLM, libpulse_soname, RTLD_NOW | RTLD_LOCAL)
                               : dlopen(libpulse_soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    LibpulseFunctions resolved;
    bool complete = true;
#define KELVANE_PULSE_RESOLVE(result, name, parameters, arguments)                  \
    resolved.name = reinterpret_cast<decltype(resolved.name)>(dlsym(library, #name)); \
    complete = complete && resolved.name != nullptr;
    KELVANE_PULSE_FUNCTIONS(KELVANE_PULSE_RESOLVE)
#undef KELVANE_PULSE_RESOLVE
    if (!complete) {
        dlclose(library);
        return false;
    }
    // The library stays loaded for the rest of the process: its threads and the
    // resolved pointers may be in use until the very end.
    libpulse_functions = resolved;
    return true;
}

// A fork taken while another thread loads would leave the lock held in the child.
void lock_loading() { loading.lock(); }
void unlock_loading() { loading.unlock(); }
[[maybe_unused]] const bool fork_handlers_installed = pthread_atfork(&lock_loading, &unlock_loading, &unlock_loading) == 0;

}  // namespace

bool load_libpulse() {
    std::lock_guard<std::mutex> lock(loading);
    const pid_t process = getpid();
    if (loaded_in != process) {
        loaded = resolve_all(process != loading_process);
        loaded_in = process;
    }
    return loaded;
}

}  // namespace kelvane::platform::pulse
