// IAudioClient of per-application capture: records what one process and its
// descendants play (ApplicationStreams), whatever sinks they play on. As on the
// system it stands in for, it has no mix format of its own: the caller's format is
// recorded, 32-bit float, which the server converts every stream to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "com_object.h"
#include "pulse_application_streams.h"
#include "pulse_connection.h"

namespace kelvane::platform::pulse {

class PulseApplicationAudioClient final : public ComObject<IAudioClient> {
public:
    PulseApplicationAudioClient(std::shared_ptr<PulseConnection> connection, std::uint32_t target_process);

    // SHARED, with LOOPBACK and optionally EVENTCALLBACK and AUTOCONVERTPCM; a 32-bit float format.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID session) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* buffer_frames) override;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    // Accepted and never signalled: the caller polls the capture client.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;

private:
    std::mutex mutex_;  // orders the calls on this object
    const std::shared_ptr<PulseConnection> connection_;
    const std::uint32_t target_process_;
    std::shared_ptr<ApplicationStreams> streams_;  // null until Initialize succeeds
    UINT32 buffer_frames_ = 0;
    bool started_ = false;
};

}  // namespace kelvane::platform::pulse
