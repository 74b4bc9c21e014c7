// One stream on an endpoint: a recording of its source (an output's monitor, which
// carries the mix the sink plays, or an input itself) or a playback into an output's
// sink. Created corked; the audio client uncorks it on Start.
//
// A started playback stays corked until it has been given something other than
// silence. Silence adds nothing to the mix, and a sink is kept running by the
// recordings of its monitor, so nothing is heard or recorded differently. Played, a
// silent stream costs every recorder of the sink: once its queue runs dry, the server
// cuts each block it renders in two where the stream's silence and the other streams'
// data meet, and each recorder then takes in and hands back twice the blocks.
#pragma once

#include "pulse_api.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "pulse_connection.h"
#include "pulse_endpoint_description.h"

namespace kelvane::platform::pulse {

enum class StreamDirection {
    // A recording the server may move to another source (DefaultSinkFollower moves it
    // along with the default sink).
    record_movable,
    // A recording that stays on its source and fails when the source goes.
    record_fixed,
    // A playback that stays on its sink and fails when the sink goes.
    playback,
};

// The flags every recording is connected with, beside its own: the library keeps the
// server's timing information up to date by itself and interpolates it locally, so
// that when a frame was captured can be asked at every packet without a round trip.
constexpr auto record_timing_flags =
    static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

// When the next frame to be read from the recording `stream` was captured: now, less
// the stream's latency (how long that frame has waited in the source and in the
// stream's buffer); a monitor's latency can be negative, its frames taken before the
// sink plays them. `readable` is how much the stream holds for reading now. Unset
// while the library has no timing information yet, and when the latency is not
// plausible: more than `readable` plus latency_beyond_readable, or a frame more than
// that in the future. PulseAudio reports such latencies for the monitor of a sink
// that runs without a stream of its own (half a second and more, steady for
// seconds) and right after a sink is loaded, though what is played into it reaches
// the monitor at once.
std::optional<std::chrono::steady_clock::time_point> next_frame_captured_at(pa_stream* stream,
                                                                            std::chrono::microseconds readable);

// How much longer than what is readable a frame may plausibly have waited: the
// server's fragment (it hands data over a fragment at a time), the transport, and a
// device's own buffer.
constexpr std::chrono::milliseconds latency_beyond_readable{150};

class PulseStream {
public:
    // Creates the stream with `spec` and `channel_map`, connects it to `endpoint` (its
    // recorded source when recording) and waits until the server has set it up.
    // `buffer_bytes` bounds what the server keeps for it. Fails with
    // AUDCLNT_E_SERVICE_NOT_RUNNING when the connection is gone,
    // AUDCLNT_E_DEVICE_INVALIDATED when the server refuses the stream.
    static HRESULT open(std::shared_ptr<PulseConnection> connection, const EndpointDescription& endpoint,
                        StreamDirection direction, const pa_sample_spec& spec, const pa_channel_map& channel_map,
                        std::uint32_t buffer_bytes, std::shared_ptr<PulseStream>* stream);

    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Stops (corked) or starts the flow of data and waits for the server to confirm. A
    // playback that holds only silence is not uncorked until note_sound.
    HRESULT set_started(bool started);
    // Playback: the stream has been given sound; once started, it plays from now on.
    HRESULT note_sound(const MainloopLock& lock);

    // Recording: `event` is signalled once `readable_bytes` are readable, and when the
    // stream fails or ends (the server or the source went away); null stops the
    // signalling. The server hands data over in pieces often far shorter than what a
    // reader takes at once: a waiter is woken once for all of them.
    void set_data_signal(const MainloopLock& lock, HANDLE event, std::size_t readable_bytes);

    PulseConnection& connection() const { return *connection_; }
    pa_stream* handle(const MainloopLock&) const { return stream_; }
    std::size_t frame_bytes() const { return frame_bytes_; }
    std::uint32_t frames_per_second() const { return frames_per_second_; }

private:
    PulseStream(std::shared_ptr<PulseConnection> connection, pa_stream* stream, const pa_sample_spec& spec,
                StreamDirection direction);
    HRESULT set_corked(const MainloopLock& lock, bool corked);
    static void signal_data(pa_stream*, size_t readable, void* self);
    static void signal_state(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_;
    std::size_t frame_bytes_;
    std::uint32_t frames_per_second_;
    // Guarded by the main loop's lock: the event data signals, and how much must be
    // readable for it.
    HANDLE data_signal_ = nullptr;
    std::size_t signal_bytes_ = 0;
    // Guarded by the main loop's lock.
    bool started_ = false;
    bool holds_sound_;  // a recording always counts as holding sound
};

}  // namespace kelvane::platform::pulse
