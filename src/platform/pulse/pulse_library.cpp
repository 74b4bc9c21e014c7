#include <dlfcn.h>

#include "pulse_api.h"

namespace kelvane::platform::pulse {

LibpulseFunctions libpulse_functions;

namespace {

// The client library's soname: the ABI it keeps since its first release.
constexpr const char* libpulse_soname = "libpulse.so.0";

bool resolve_all() {
    void* library = dlopen(libpulse_soname, RTLD_NOW | RTLD_LOCAL);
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

}  // namespace

bool load_libpulse() {
    static const bool loaded = resolve_all();
    return loaded;
}

}  // namespace kelvane::platform::pulse
