// IAudioClient of per-application capture: records what one process and its
// descendants play (ApplicationStreams), whatever sinks they play on. As on the
// system it stands in for, it has no mix format of its own: the caller's format is
// recorded, 32-bit float, which the server converts every stream to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pulse_application_streams.h"
#include "pulse_audio_client_base.h"
#include "pulse_connection.h"
#include "pulse_event_ticker.h"

namespace kelvane::platform::pulse {

class PulseApplicationAudioClient final : public PulseAudioClientBase {
public:
    PulseApplicationAudioClient(std::shared_ptr<PulseConnection> connection, std::uint32_t target_process);

    // SHARED, with LOOPBACK and optionally EVENTCALLBACK and AUTOCONVERTPCM; a 32-bit float format.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID session) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    // Signalled once per fragment of the monitor streams (the mix comes due with
    // time); a wait on the event (WaitForSingleObject) iterates the connection's loop.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;

    // How many of the application's streams are recorded now; null until initialized.
    std::shared_ptr<const std::atomic<std::uint32_t>> recorded_stream_count();

private:
    bool initialized() const override { return streams_ != nullptr; }
    HRESULT start_stream() override { return streams_->start(); }
    HRESULT stop_stream() override {
        streams_->stop();
        return S_OK;
    }

    const std::shared_ptr<PulseConnection> connection_;
    const std::uint32_t target_process_;
    std::shared_ptr<ApplicationStreams> streams_;  // null until Initialize succeeds
    std::unique_ptr<EventTicker> ticker_;          // once an event is set
};

}  // namespace kelvane::platform::pulse
