/*
 * Sends class activation through one atomic factory pointer, in which null stands for the
 * platform's default.
 */
#include "audio_platform.h"

#include <atomic>

namespace kelvane::platform {

namespace {
std::atomic<ClassFactory> installed_factory{nullptr};
}  // namespace

// Returns a callable factory even when none was installed, so a test can put back what it
// replaced.
ClassFactory set_class_factory(ClassFactory factory) {
    ClassFactory previous = installed_factory.exchange(factory);
    return previous ? previous : &default_create_instance;
}

// One load serves both the test and the call.
HRESULT create_instance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result) {
    ClassFactory factory = installed_factory.load();
    return (factory ? factory : &default_create_instance)(clsid, outer, context, iid, result);
}

#if defined(_WIN32)
HRESULT default_create_instance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result) {
    return ::CoCreateInstance(clsid, outer, context, iid, result);
}
#endif

}  // namespace kelvane::platform
