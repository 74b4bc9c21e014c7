// IMMDevice for the server's default sink as it was when the endpoint was asked for.
#pragma once

#include <memory>

#include "com_object.h"
#include "pulse_connection.h"
#include "pulse_default_sink.h"

namespace kelvane::platform::pulse {

class PulseDevice final : public ComObject<IMMDevice> {
public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, SinkDescription sink);

    // Only IAudioClient can be activated.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters, void** result) override;
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }

private:
    const std::shared_ptr<PulseConnection> connection_;
    const SinkDescription sink_;
};

}  // namespace kelvane::platform::pulse
