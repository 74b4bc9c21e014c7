/*
 * Sends each activation through one atomic function pointer, in which null stands for the
 * platform's default.
 */
#include "audio_platform.h"

#include <atomic>

namespace kelvane::platform {

namespace {
std::atomic<AudioInterfaceActivator> installed_activator{nullptr};
}  // namespace

// The exchange is a single step, so two threads that install at once each get the activator they
// really replaced. Null becomes the default's address, so the result can be called or installed
// again later.
AudioInterfaceActivator set_audio_interface_activator(AudioInterfaceActivator activator) {
    AudioInterfaceActivator previous = installed_activator.exchange(activator);
    return previous ? previous : &default_activate_audio_interface;
}

HRESULT activate_audio_interface(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                 IActivateAudioInterfaceCompletionHandler* handler,
                                 IActivateAudioInterfaceAsyncOperation** operation) {
    // Read once, so that the test and the call below use the same pointer even if another thread
    // installs one in between.
    AudioInterfaceActivator activator = installed_activator.load();
    return (activator ? activator : &default_activate_audio_interface)(device_path, iid, parameters, handler,
                                                                       operation);
}

#if defined(_WIN32)
// Looked up at run time: Windows versions before 8 lack the function, and a module
// that imported it could not be loaded there at all.
HRESULT default_activate_audio_interface(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                         IActivateAudioInterfaceCompletionHandler* handler,
                                         IActivateAudioInterfaceAsyncOperation** operation) {
    using Function = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation**);
    // Looked up on the first call only. The library stays loaded because the pointer is kept.
    static const Function function = [] {
        HMODULE library = LoadLibraryW(L"mmdevapi.dll");
        return library ? reinterpret_cast<Function>(
                             reinterpret_cast<void*>(GetProcAddress(library, "ActivateAudioInterfaceAsync")))
                       : nullptr;
    }();
    // Cleared first, so the caller finds null here when E_NOTIMPL is returned.
    if (operation) *operation = nullptr;
    if (!function) return E_NOTIMPL;
    return function(device_path, iid, parameters, handler, operation);
}
#endif

}  // namespace kelvane::platform
