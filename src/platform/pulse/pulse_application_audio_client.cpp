/*
 * Sets up the capture of one process tree's sound and hands out the objects that read it.
 * Initialize checks the request and the connection and creates the shared ApplicationStreams;
 * until then SetEventHandle and GetService refuse to work. A capture client from GetService shares
 * those streams, and an event set here is driven by a ticker at their fragment interval. The three
 * calls and the stream count take the same mutex, so none sees a half-made setup.
 */
#include "pulse_application_audio_client.h"

#include <algorithm>
#include <new>

#include "application_stream_count.h"
#include "pulse_application_capture_client.h"
#include "pulse_stream.h"
#include "pulse_wave_format.h"

namespace kelvane::platform::pulse {

namespace {

// One hundredth of a second, the least buffer granted; a caller's duration of 0 therefore gets 10
// ms.
constexpr REFERENCE_TIME shortest_buffer = reference_time_per_second / 100;

constexpr DWORD accepted_flags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

}  // namespace

PulseApplicationAudioClient::PulseApplicationAudioClient(std::shared_ptr<PulseConnection> connection,
                                                         std::uint32_t target_process)
    : connection_(std::move(connection)), target_process_(target_process) {}

HRESULT PulseApplicationAudioClient::Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                                REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                                const WAVEFORMATEX* format, LPCGUID) {
    std::lock_guard<std::mutex> guard(mutex_);
    // streams_ is set only by a successful call, so a failed Initialize can be repeated but a
    // successful one cannot.
    if (streams_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!format) return E_POINTER;
    if (share_mode != AUDCLNT_SHAREMODE_SHARED) return E_NOTIMPL;  // the server always mixes
    // Clearing the accepted bits leaves any unknown flag, which is refused instead of being
    // ignored. LOOPBACK is mandatory; zero durations pass.
    if ((stream_flags & ~accepted_flags) != 0 || (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0 ||
        buffer_duration < 0 || periodicity < 0) {
        return E_INVALIDARG;
    }
    // The streams are mixed as 32-bit float.
    pa_sample_spec spec;
    if (!sample_spec_from_wave_format(*format, &spec) || spec.format != PA_SAMPLE_FLOAT32LE) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    pa_channel_map channel_map;
    if (!pa_channel_map_init_extend(&channel_map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    {
        // The inner block releases the loop's lock before the streams are constructed.
        MainloopLock lock(*connection_);
        if (!connection_->ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    const REFERENCE_TIME duration = std::max(buffer_duration, shortest_buffer);
    // Multiplying first keeps the precision, and the division rounds down: 10 ms at 44100 Hz gives
    // 441 frames, or 441 * 8 = 3528 bytes in stereo float.
    const auto frames = static_cast<UINT32>(duration * spec.rate / reference_time_per_second);
    try {
        streams_ = std::make_shared<ApplicationStreams>(connection_, target_process_, spec, channel_map,
                                                        static_cast<std::uint32_t>(frames * pa_frame_size(&spec)),
                                                        record_fragment_for(periodicity));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    buffer_frames_ = frames;
    return S_OK;
}

HRESULT PulseApplicationAudioClient::SetEventHandle(HANDLE event) {
    if (!event) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!streams_) return AUDCLNT_E_NOT_INITIALIZED;
    bind_event_driver(event, connection_);
    // The old ticker is destroyed before its successor starts, so two never drive events at once.
    // If the start fails, none is left.
    ticker_.reset();
    ticker_ = EventTicker::start(connection_, event, streams_->fragment());
    return ticker_ ? S_OK : AUDCLNT_E_SERVICE_NOT_RUNNING;
}

HRESULT PulseApplicationAudioClient::GetService(REFIID iid, void** service) {
    if (!service) return E_POINTER;
    *service = nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!streams_) return AUDCLNT_E_NOT_INITIALIZED;
    // Rendering gets its own error because the interface is known but does not fit a capture
    // endpoint.
    if (IsEqualGUID(iid, IID_IAudioRenderClient)) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!IsEqualGUID(iid, IID_IAudioCaptureClient)) return E_NOINTERFACE;
    try {
        *service = static_cast<IAudioCaptureClient*>(new PulseApplicationCaptureClient(streams_));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::shared_ptr<const std::atomic<std::uint32_t>> PulseApplicationAudioClient::recorded_stream_count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return streams_ ? streams_->recorded_stream_count() : nullptr;
}

}  // namespace kelvane::platform::pulse

namespace kelvane::platform {

// Every audio client here is one of this backend's (or a test's) own objects, so the
// cast can ask what it is.
ApplicationStreamCount application_stream_count(IAudioClient* client) {
    // The cast gives null for another kind of client and for a null pointer, and both then yield a
    // null count.
    auto* application = dynamic_cast<pulse::PulseApplicationAudioClient*>(client);
    return application ? application->recorded_stream_count() : nullptr;
}

}  // namespace kelvane::platform
