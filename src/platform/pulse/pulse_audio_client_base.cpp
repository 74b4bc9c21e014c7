/*
 * Keeps the started state of an audio client and checks it before passing Start and Stop on to the
 * subclass's stream; mutex_ is held throughout, so the check and the change are one step.
 */
#include "pulse_audio_client_base.h"

namespace kelvane::platform::pulse {

HRESULT PulseAudioClientBase::GetBufferSize(UINT32* buffer_frames) {
    if (!buffer_frames) return E_POINTER;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized()) return AUDCLNT_E_NOT_INITIALIZED;
    *buffer_frames = buffer_frames_;
    return S_OK;
}

HRESULT PulseAudioClientBase::Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized()) return AUDCLNT_E_NOT_INITIALIZED;
    if (started_) return AUDCLNT_E_NOT_STOPPED;
    HRESULT started = start_stream();
    // A failed start leaves started_ false, so Start may be tried again.
    if (SUCCEEDED(started)) started_ = true;
    return started;
}

HRESULT PulseAudioClientBase::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized()) return AUDCLNT_E_NOT_INITIALIZED;
    if (!started_) return S_FALSE;
    started_ = false;  // a stream that failed to stop is dead, so stopped as well
    return stop_stream();
}

}  // namespace kelvane::platform::pulse
