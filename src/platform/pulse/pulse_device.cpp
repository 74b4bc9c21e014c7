#include "pulse_device.h"

#include <new>

#include "pulse_audio_client.h"

namespace kelvane::platform::pulse {

PulseDevice::PulseDevice(std::shared_ptr<PulseConnection> connection, SinkDescription sink)
    : connection_(std::move(connection)), sink_(std::move(sink)) {}

HRESULT PulseDevice::Activate(REFIID iid, DWORD, PROPVARIANT*, void** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOINTERFACE;
    try {
        *result = static_cast<IAudioClient*>(new PulseAudioClient(connection_, sink_));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kelvane::platform::pulse
