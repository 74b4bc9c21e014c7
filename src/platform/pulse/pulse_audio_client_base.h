// What the sound server's audio clients (an endpoint's, one application's) share: the
// calls that neither serves, and GetBufferSize, Start and Stop over the stream that the
// subclass opens in Initialize.
#pragma once

#include <mutex>

#include "com_object.h"

namespace kelvane::platform::pulse {

class PulseAudioClientBase : public ComObject<IAudioClient> {
public:
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* buffer_frames) final;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) final { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) final { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) final {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) final { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() final;
    HRESULT STDMETHODCALLTYPE Stop() final;
    HRESULT STDMETHODCALLTYPE Reset() final { return E_NOTIMPL; }

protected:
    PulseAudioClientBase() = default;

    // All three are called with mutex_ held.
    virtual bool initialized() const = 0;
    virtual HRESULT start_stream() = 0;
    // Once it returns, the stream counts as stopped whatever the result.
    virtual HRESULT stop_stream() = 0;

    std::mutex mutex_;  // orders the calls on this object; never held by libpulse's thread
    UINT32 buffer_frames_ = 0;  // set by Initialize

private:
    bool started_ = false;
};

}  // namespace kelvane::platform::pulse
