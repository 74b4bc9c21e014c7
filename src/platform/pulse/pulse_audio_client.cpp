/*
 * Turns the arguments of Initialize into one PulseStream, then hands out capture or render objects
 * that share it. The endpoint's flow and the loopback flag pick a direction; the direction decides
 * which service GetService gives and whether SetEventHandle accepts an event. Both of those calls,
 * like a second Initialize, look at `stream_` first, so Initialize has to succeed before them.
 * They hold `mutex_` while they do so, and SetEventHandle takes the mainloop lock inside it.
 */
#include "pulse_audio_client.h"

#include <algorithm>
#include <new>
#include <optional>

#include "pulse_capture_client.h"
#include "pulse_render_client.h"
#include "pulse_wave_format.h"

namespace kelvane::platform::pulse {

namespace {

constexpr REFERENCE_TIME shortest_buffer = reference_time_per_second / 100;

// What a stream initialized with `loopback` does on `endpoint`; an input has no
// loopback recording, so nothing.
std::optional<StreamDirection> direction_on(const EndpointDescription& endpoint, OutputRecording output_recording,
                                            bool loopback) {
    // An input is recorded directly: asking for loopback on it gives no direction, which
    // Initialize reports as a wrong endpoint type.
    if (endpoint.flow == EndpointFlow::input) {
        if (loopback) return std::nullopt;
        return StreamDirection::record_fixed;
    }
    if (!loopback) return StreamDirection::playback;
    return output_recording == OutputRecording::follows_default_sink ? StreamDirection::record_following
                                                                      : StreamDirection::record_fixed;
}

}  // namespace

PulseAudioClient::PulseAudioClient(std::shared_ptr<PulseConnection> connection, EndpointDescription endpoint,
                                   OutputRecording output_recording)
    : connection_(std::move(connection)), endpoint_(std::move(endpoint)), output_recording_(output_recording) {}

HRESULT PulseAudioClient::GetMixFormat(WAVEFORMATEX** format) {
    // Works before Initialize and without `mutex_`, because it reads nothing but the constant
    // endpoint description.
    if (!format) return E_POINTER;
    *format = allocate_wave_format(mix_spec_for_sink(endpoint_.sample_spec));
    return *format ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseAudioClient::Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                     REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                     const WAVEFORMATEX* format,
                                     LPCGUID) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Checked under the lock that is held to the end, so two concurrent calls cannot both open a
    // stream.
    if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (!format) return E_POINTER;
    if (share_mode != AUDCLNT_SHAREMODE_SHARED) return E_NOTIMPL;  // the server always mixes
    // The server converts whatever format the stream asks for, so AUTOCONVERTPCM changes nothing.
    constexpr DWORD accepted_flags =
        AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    // Unknown flag bits are refused, not ignored. Zero is a valid duration or periodicity.
    if ((stream_flags & ~accepted_flags) != 0 || buffer_duration < 0 || periodicity < 0) return E_INVALIDARG;
    const std::optional<StreamDirection> direction =
        direction_on(endpoint_, output_recording_, (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0);
    if (!direction) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;

    pa_sample_spec spec;
    if (!sample_spec_from_wave_format(*format, &spec)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    pa_channel_map channel_map = endpoint_.channel_map;
    // The endpoint's own channel map fits only an equal channel count. A stereo format on a
    // six-channel sink gets the default WAVEEX map for two channels instead.
    if (spec.channels != endpoint_.sample_spec.channels &&
        !pa_channel_map_init_extend(&channel_map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    REFERENCE_TIME duration = std::max(buffer_duration, shortest_buffer);
    // Multiplied before dividing, so that only a fraction of a frame is lost. A duration of 0 has
    // become 10 ms: 480 frames at 48000 Hz, or 110 at 11025 Hz (110.25 cut off).
    auto frames = static_cast<UINT32>(duration * spec.rate / reference_time_per_second);
    HRESULT opened = PulseStream::open(connection_, endpoint_, *direction, spec, channel_map,
                                       static_cast<std::uint32_t>(frames * pa_frame_size(&spec)),
                                       record_fragment_for(periodicity), &stream_);
    if (FAILED(opened)) return opened;
    if (*direction == StreamDirection::record_following) default_sink_follower_ = DefaultSinkFollower::follow(stream_);
    // These fields are set only once the stream is open, so a failed attempt leaves them as they
    // were.
    recording_ = *direction != StreamDirection::playback;
    event_callback_ = (stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    buffer_frames_ = frames;
    return S_OK;
}

PulseAudioClient::~PulseAudioClient() {
    // The stream may outlive this client (its capture client holds it); the event may not.
    if (stream_ && event_) {
        MainloopLock lock(*connection_);
        stream_->set_data_signal(lock, nullptr, 0);
    }
}

HRESULT PulseAudioClient::SetEventHandle(HANDLE event) {
    if (!event) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    // A playback stream is refused here even if it was initialized with EVENTCALLBACK.
    if (!event_callback_ || !recording_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    // Ties the event to the connection, so that a wait on it iterates the loop that brings the
    // data.
    bind_event_driver(event, connection_);
    MainloopLock lock(*connection_);
    // As much as the capture client hands out as a packet: a device period.
    stream_->set_data_signal(lock, event,
                             device_period_frames(stream_->frames_per_second()) * stream_->frame_bytes());
    // Remembered so that the destructor knows there is a signal to detach; the handle is not
    // closed here.
    event_ = event;
    return S_OK;
}

HRESULT PulseAudioClient::GetService(REFIID iid, void** service) {
    if (!service) return E_POINTER;
    *service = nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    bool wants_capture = IsEqualGUID(iid, IID_IAudioCaptureClient);
    bool wants_render = IsEqualGUID(iid, IID_IAudioRenderClient);
    if (!wants_capture && !wants_render) return E_NOINTERFACE;
    // One of the two is wanted by now, so not wanting capture means wanting render, and one
    // comparison catches both mismatches.
    if (wants_capture != recording_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    try {
        if (wants_capture) {
            *service = static_cast<IAudioCaptureClient*>(new PulseCaptureClient(stream_));
        } else {
            *service = static_cast<IAudioRenderClient*>(new PulseRenderClient(stream_, buffer_frames_));
        }
    } catch (const std::bad_alloc&) {
        // Caught here so that no exception leaves the COM method; `*service` is still null.
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kelvane::platform::pulse
