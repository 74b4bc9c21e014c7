// IMMDevice for one endpoint of the server, a sink (output) or a source that is not a
// monitor (input), as it was when the endpoint was asked for.
#pragma once

#include <memory>

#include "com_object.h"
#include "pulse_connection.h"
#include "pulse_endpoint_description.h"

namespace kelvane::platform::pulse {

// Where a loopback recording of an output stays: on its sink (a chosen device), or on
// whichever sink is the server's default (the default output, as Core Audio's default
// endpoint follows the user's choice).
enum class OutputRecording { fixed, follows_default_sink };

class PulseDevice final : public ComObject<IMMDevice> {
public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, EndpointDescription endpoint,
                OutputRecording output_recording);

    // Only IAudioClient can be activated.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters, void** result) override;
    // Only for reading (STGM_READ).
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override;
    // The server's name of the sink or source, from CoTaskMemAlloc.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override;
    // Every endpoint the server has is active.
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override;

private:
    const std::shared_ptr<PulseConnection> connection_;
    const EndpointDescription endpoint_;
    const OutputRecording output_recording_;
};

}  // namespace kelvane::platform::pulse
