/*
 * Answers from the endpoint description stored at construction, without asking the server again,
 * and hands the connection and that description on to the audio client it creates.
 */
#include "pulse_device.h"

#include <new>

#include "pulse_audio_client.h"
#include "pulse_property_store.h"
#include "wide_text.h"

namespace kelvane::platform::pulse {

PulseDevice::PulseDevice(std::shared_ptr<PulseConnection> connection, EndpointDescription endpoint,
                         OutputRecording output_recording)
    : connection_(std::move(connection)), endpoint_(std::move(endpoint)), output_recording_(output_recording) {}

// The result is nulled before the interface is checked, so a caller that passes a valid pointer
// finds null after any failure. The context and the parameters are ignored.
HRESULT PulseDevice::Activate(REFIID iid, DWORD, PROPVARIANT*, void** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    try {
        *result = static_cast<IAudioClient*>(new PulseAudioClient(connection_, endpoint_, output_recording_));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT PulseDevice::OpenPropertyStore(DWORD access, IPropertyStore** store) {
    if (!store) return E_POINTER;
    *store = nullptr;
    if (access != STGM_READ) return E_INVALIDARG;
    // An allocation failure becomes an HRESULT here, so that no exception crosses the COM
    // interface.
    try {
        *store = new PulsePropertyStore(endpoint_.description);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT PulseDevice::GetId(LPWSTR* id) {
    if (!id) return E_POINTER;
    *id = allocate_wide_from_utf8(endpoint_.name);
    // A null from the conversion is reported as lack of memory.
    return *id ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseDevice::GetState(DWORD* state) {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
