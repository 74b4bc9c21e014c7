// Default activation where no audio backend is built: nothing can be activated.
#include "application_stream_count.h"
#include "audio_platform.h"

namespace kelvane::platform {

HRESULT default_create_instance(REFCLSID, IUnknown*, DWORD, REFIID, void** result) {
    if (result) *result = nullptr;
    return REGDB_E_CLASSNOTREG;
}

HRESULT default_activate_audio_interface(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                         IActivateAudioInterfaceAsyncOperation** operation) {
    if (operation) *operation = nullptr;
    return E_NOTIMPL;
}

ApplicationStreamCount application_stream_count(IAudioClient*) { return nullptr; }

}  // namespace kelvane::platform
