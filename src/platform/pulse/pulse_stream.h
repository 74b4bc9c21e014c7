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
#include <functional>
#include <memory>
#include <optional>

#include "pulse_connection.h"
#include "pulse_endpoint_description.h"

namespace kelvane::platform::pulse {

enum class StreamDirection {
    // A recording that goes along with the default sink: DefaultSinkFollower has it
    // reconnected to the new default sink's monitor (follow_source). The server itself
    // never moves it: PulseAudio moves every recording of a monitor that may move to
    // the new default source when that changes (a headset plugged in while a monitor
    // was the default source), and the moment on the wrong source is audio lost.
    record_following,
    // A recording that stays on its source and fails when the source goes.
    record_fixed,
    // A playback that stays on its sink and fails when the sink goes.
    playback,
};

// The flags every recording is connected with, beside its own: the library keeps the
// server's timing information up to date by itself and interpolates it locally, so
// that the stream's latency can be asked at every packet without a round trip.
constexpr auto record_timing_flags =
    static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

// How a recording tells when its frames were captured. The servers that speak the
// protocol differ in what their figures are worth (measured against the times the
// data came, over 30 s recordings of a sink's monitor and of a pipe input):
enum class CaptureTiming {
    // PulseAudio hands each fragment on as its source records it: the time the data
    // comes, less the device's latency (arrival_capture_time), is steady to a tenth
    // of a millisecond, where the library's interpolated latency wandered by up to
    // 20 ms over seconds for an input without a clock of its own, and read a sink 15
    // to 60 ppm off its own pace.
    arrival,
    // PipeWire's protocol server holds a recording for a varying while (on 1.4, 2 to
    // 27 ms, swinging over some 20 s) that only its latency report tells
    // (reported_capture_time).
    reported_latency,
};

// How long a recording's frames waited in the device before the server took them
// (the source's latency), less, for the monitor of a sink, how long the sink holds
// what it renders before it is heard (its frames are taken that much before they
// sound). The first plausible figure the server reports is held for the stream's
// life: a figure read at a moment moves with where the device stands in its own
// cycle (a null sink's latency saws between 0 and 5 ms), and times that moved with it
// would read as a clock running off. Figures beyond latency_beyond_readable either
// way are not plausible and are passed over.
class DeviceLatency {
public:
    void note(const pa_timing_info* info);
    std::chrono::microseconds value() const { return value_; }

private:
    bool held_ = false;
    std::chrono::microseconds value_{0};
};

// When the next frame to be read from a recording was captured, as the time data
// comes tells: when the newest readable frame came (`now`), less how long what is
// readable lasts (`readable`), less the device's latency.
std::chrono::steady_clock::time_point arrival_capture_time(std::chrono::steady_clock::time_point now,
                                                           std::chrono::microseconds readable,
                                                           std::chrono::microseconds device_latency);

// When the next frame to be read from the recording `stream` was captured, as the
// library's latency tells: now, less the stream's latency (how long that frame has
// waited in the source and in the stream's buffer); a monitor's latency can be
// negative, its frames taken before the sink plays them. `readable` is how much the
// stream holds for reading now. Unset while the library has no timing information
// yet, and when the latency is not plausible: more than `readable` plus
// latency_beyond_readable, or a frame more than that in the future.
std::optional<std::chrono::steady_clock::time_point> reported_capture_time(pa_stream* stream,
                                                                           std::chrono::microseconds readable);

// How far from zero a latency may plausibly be beyond what is readable: the server's
// fragment, the transport, and a device's own buffer. PulseAudio reports half a second
// and more for the monitor of a sink that runs without a stream of its own (steady for
// seconds), and right after a sink is loaded, though what is played into it reaches
// the monitor at once.
constexpr std::chrono::milliseconds latency_beyond_readable{150};

// The fragment a recording initialized with `periodicity` (hnsPeriodicity, in
// 100-nanosecond units) asks the server for: that period when it is positive, else the
// fragment every recording asks for.
std::chrono::microseconds record_fragment_for(REFERENCE_TIME periodicity);

class PulseStream {
public:
    // Creates the stream with `spec` and `channel_map`, connects it to `endpoint` (its
    // recorded source when recording) and waits until the server has set it up.
    // `buffer_bytes` bounds what the server keeps for it; a recording asks to be handed
    // its data in `fragment`s. Fails with
    // AUDCLNT_E_SERVICE_NOT_RUNNING when the connection is gone,
    // AUDCLNT_E_DEVICE_INVALIDATED when the server refuses the stream.
    static HRESULT open(std::shared_ptr<PulseConnection> connection, const EndpointDescription& endpoint,
                        StreamDirection direction, const pa_sample_spec& spec, const pa_channel_map& channel_map,
                        std::uint32_t buffer_bytes, std::chrono::microseconds fragment,
                        std::shared_ptr<PulseStream>* stream);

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

    // A recording that follows the default sink (its follower's side; all under the
    // main loop's lock, from the connection's callbacks or with it held):
    // `source_lost` is called when the stream ends while the server is still there
    // (its source went away), `done` when a follow_source has put the new stream in
    // place or failed.
    void set_follow_listener(std::function<void()> source_lost, std::function<void()> done);
    // Connects a new stream to the source `name` (the server's `index`), in the same
    // format, started or not as this one is; once the server has set it up, it takes
    // the place of the current one, which is disconnected once its reader has taken
    // what it received (retiring). The reader is woken then.
    void follow_source(const char* name, std::uint32_t index);
    // Whether the stream records the source `index`, or is being connected to it.
    bool on_source(std::uint32_t index) const;
    // The stream lost its source and waits for its follower to find another: it has
    // not failed until then.
    bool awaiting_source() const { return awaiting_source_; }
    // No other source was found: the stream has failed, and its reader is woken.
    void follow_failed();

    PulseConnection& connection() const { return *connection_; }
    pa_stream* handle(const MainloopLock&) const { return stream_; }
    // The stream a follow replaced, until its reader has taken what it holds; null
    // when there is none.
    pa_stream* retiring(const MainloopLock&) const { return retiring_; }
    void drop_retiring(const MainloopLock&);
    // Counts the streams that took the place of another (each has a latency of its own).
    std::uint64_t generation(const MainloopLock&) const { return generation_; }
    std::size_t frame_bytes() const { return frame_bytes_; }
    std::uint32_t frames_per_second() const { return frames_per_second_; }
    // Recording: how its capture times are told, by the server it was opened on.
    CaptureTiming capture_timing() const { return capture_timing_; }

private:
    PulseStream(std::shared_ptr<PulseConnection> connection, pa_context* context, pa_stream* stream,
                const pa_sample_spec& spec, const pa_channel_map& channel_map, StreamDirection direction, const char* name,
                std::uint32_t buffer_bytes, std::chrono::microseconds fragment);
    HRESULT set_corked(const MainloopLock& lock, bool corked);
    void install_signals(pa_stream* stream);
    // Stops a stream's callbacks to this object.
    static void unwatch(pa_stream* stream);
    // Disconnects and lets go of `stream`, if any, and nulls it.
    static void release(pa_stream*& stream);
    static void signal_data(pa_stream*, size_t readable, void* self);
    static void signal_state(pa_stream* stream, void* self);
    static void joining_state(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> connection_;
    // All guarded by the main loop's lock.
    pa_stream* stream_;
    pa_context* const context_;
    pa_stream* retiring_ = nullptr;  // replaced, not yet read to its end
    pa_stream* joining_ = nullptr;   // connecting, to replace stream_
    std::uint32_t joining_index_ = 0;
    bool joining_started_ = false;  // whether it was connected uncorked
    bool awaiting_source_ = false;
    std::uint64_t generation_ = 0;
    std::function<void()> on_source_lost_;
    std::function<void()> on_follow_done_;
    const pa_sample_spec spec_;
    const pa_channel_map channel_map_;
    const StreamDirection direction_;
    const char* const name_;
    const std::uint32_t buffer_bytes_;
    const std::chrono::microseconds fragment_;
    std::size_t frame_bytes_;
    std::uint32_t frames_per_second_;
    // Guarded by the main loop's lock: the event data signals, and how much must be
    // readable for it.
    HANDLE data_signal_ = nullptr;
    std::size_t signal_bytes_ = 0;
    // Guarded by the main loop's lock.
    bool started_ = false;
    bool holds_sound_;  // a recording always counts as holding sound
    CaptureTiming capture_timing_ = CaptureTiming::arrival;
};

}  // namespace kelvane::platform::pulse
