// Default activation where no audio backend is built: nothing can be activated.
#include "audio_platform.h"

namespace kelvane::platform {

HRESULT default_create_instance(REFCLSID, IUnknown*, DWORD, REFIID, void** result) {
    if (result) *result = nullptr;
    return REGDB_E_CLASSNOTREG;
}

}  // namespace kelvane::platform
