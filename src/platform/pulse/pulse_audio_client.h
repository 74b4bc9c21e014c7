// IAudioClient on an endpoint. On an output, Initialize with AUDCLNT_STREAMFLAGS_LOOPBACK
// records the sink's mix through its monitor source; without it, plays into the sink.
// On an input, Initialize without flags records the source; there is no loopback.
#pragma once

#include <memory>

#include "pulse_audio_client_base.h"
#include "pulse_connection.h"
#include "pulse_default_sink_follower.h"
#include "pulse_device.h"
#include "pulse_endpoint_description.h"
#include "pulse_stream.h"

namespace kelvane::platform::pulse {

class PulseAudioClient final : public PulseAudioClientBase {
public:
    PulseAudioClient(std::shared_ptr<PulseConnection> connection, EndpointDescription endpoint,
                     OutputRecording output_recording);

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID session) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override;
    // A recording signals the event whenever data arrives and when it fails; a wait
    // on the event (WaitForSingleObject) iterates the connection's loop.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;

    ~PulseAudioClient() override;

private:
    bool initialized() const override { return stream_ != nullptr; }
    HRESULT start_stream() override { return stream_->set_started(true); }
    HRESULT stop_stream() override { return stream_->set_started(false); }

    const std::shared_ptr<PulseConnection> connection_;
    const EndpointDescription endpoint_;
    const OutputRecording output_recording_;
    std::shared_ptr<PulseStream> stream_;  // null until Initialize succeeds
    // The default output's loopback stream follows the server's default sink while
    // this client lives.
    std::unique_ptr<DefaultSinkFollower> default_sink_follower_;
    bool recording_ = false;
    bool event_callback_ = false;  // initialized with AUDCLNT_STREAMFLAGS_EVENTCALLBACK
    HANDLE event_ = nullptr;
};

}  // namespace kelvane::platform::pulse
