#include "pulse_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "pulse_stream_control.h"

namespace kelvane::platform::pulse {

namespace {

// How often the server hands recorded data over. Unset, it defaults to about 2 s.
// 30 ms, chosen by bench/fragment_size_bench.py: the least CPU (ours and the server's)
// among the sizes that lost nothing while every CPU was busy. On PipeWire the graph
// runs at the shortest latency any client asks for, and with 5 or 10 ms fragments a
// busy machine lost runs of 256 to 512 frames in most 4 s recordings, from our stream
// and often from other clients' too; from 15 ms on, losses were rare or none, and the
// server's CPU falls as the size grows. The cost is latency on PipeWire, where
// pipewire-pulse hands a recording over in fragment-sized pieces: a sound reaches us
// about 16 ms later than at 5 ms. On PulseAudio nothing was lost at any size, and
// neither the delay nor the CPU moved measurably with it.
std::atomic<std::int64_t> record_fragment_us{30000};

// What the server keeps of a recording that the process does not read for a while
// (stopped, swapped out, a long pause in a callback): whatever buffer the caller asked
// for, at least this much, up to the server's own limit.
constexpr pa_usec_t record_queue = 10 * PA_USEC_PER_SEC;

constexpr std::uint32_t server_chooses = static_cast<std::uint32_t>(-1);

// Connects a recording to `source`, corked unless `started`.
HRESULT connect_record(pa_stream* stream, const char* source, const pa_sample_spec& spec, std::uint32_t buffer_bytes,
                       std::chrono::microseconds fragment, bool started) {
    pa_buffer_attr attributes{};
    attributes.maxlength = std::max(buffer_bytes, static_cast<std::uint32_t>(pa_usec_to_bytes(record_queue, &spec)));
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment.count(), &spec));
    attributes.tlength = attributes.prebuf = attributes.minreq = server_chooses;
    // DONT_MOVE: when the source goes away the server ends the stream, rather than
    // moving it to another source; a recording that follows the default sink is
    // reconnected by its follower instead.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | record_timing_flags | PA_STREAM_DONT_MOVE);
    if (!started) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    return pa_stream_connect_record(stream, source, &attributes, flags) < 0 ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
}

HRESULT connect(pa_stream* stream, const EndpointDescription& endpoint, StreamDirection direction,
                const pa_sample_spec& spec, std::uint32_t buffer_bytes, std::chrono::microseconds fragment) {
    const pa_stream_flags_t common = PA_STREAM_START_CORKED;
    pa_buffer_attr attributes{};
    if (direction != StreamDirection::playback) {
        return connect_record(stream, endpoint.recorded_source.c_str(), spec, buffer_bytes, fragment, false);
    }
    attributes.maxlength = server_chooses;
    attributes.tlength = buffer_bytes;
    attributes.prebuf = 0;  // play whatever is queued once started, pause on nothing
    attributes.minreq = server_chooses;
    attributes.fragsize = server_chooses;
    // DONT_MOVE: when the sink goes away the playback fails, rather than going on on
    // another device.
    auto flags = static_cast<pa_stream_flags_t>(common | PA_STREAM_DONT_MOVE);
    return pa_stream_connect_playback(stream, endpoint.name.c_str(), &attributes, flags, nullptr, nullptr) < 0
               ? AUDCLNT_E_DEVICE_INVALIDATED
               : S_OK;
}

// The name the server shows for the stream.
const char* stream_name(const EndpointDescription& endpoint, StreamDirection direction) {
    if (direction == StreamDirection::playback) return "kelvane silence";
    return endpoint.flow == EndpointFlow::output ? "kelvane loopback" : "kelvane recording";
}

void take_success(pa_stream*, int success, void* userdata) { *static_cast<int*>(userdata) = success; }

// PipeWire's protocol server names itself "PulseAudio (on PipeWire <version>)".
void note_pipewire(pa_context*, const pa_server_info* info, void* userdata) {
    if (info && info->server_name) *static_cast<bool*>(userdata) = std::strstr(info->server_name, "PipeWire") != nullptr;
}

}  // namespace

void DeviceLatency::note(const pa_timing_info* info) {
    if (held_ || !info) return;
    const auto latency = static_cast<std::int64_t>(info->source_usec) - static_cast<std::int64_t>(info->sink_usec);
    const auto plausible = std::chrono::microseconds(latency_beyond_readable).count();
    if (latency < -plausible || latency > plausible) return;
    value_ = std::chrono::microseconds(latency);
    held_ = true;
}

std::chrono::steady_clock::time_point arrival_capture_time(std::chrono::steady_clock::time_point now,
                                                           std::chrono::microseconds readable,
                                                           std::chrono::microseconds device_latency) {
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(readable + device_latency);
}

std::optional<std::chrono::steady_clock::time_point> reported_capture_time(pa_stream* stream,
                                                                           std::chrono::microseconds readable) {
    pa_usec_t latency = 0;
    int negative = 0;
    // Interpolated from the last timing update against the monotonic clock, the
    // steady clock's own.
    if (pa_stream_get_latency(stream, &latency, &negative) < 0) return std::nullopt;
    const std::chrono::microseconds waited(static_cast<std::int64_t>(latency));
    if (waited > (negative ? std::chrono::microseconds(latency_beyond_readable)
                           : readable + std::chrono::microseconds(latency_beyond_readable))) {
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
    return negative ? now + span : now - span;
}

std::chrono::microseconds record_fragment() { return std::chrono::microseconds(record_fragment_us.load()); }

void set_record_fragment(std::chrono::microseconds fragment) { record_fragment_us.store(fragment.count()); }

std::chrono::microseconds record_fragment_for(REFERENCE_TIME periodicity) {
    return periodicity > 0 ? std::chrono::microseconds(periodicity / 10) : record_fragment();
}

PulseStream::PulseStream(std::shared_ptr<PulseConnection> connection, pa_context* context, pa_stream* stream,
                         const pa_sample_spec& spec, const pa_channel_map& channel_map, StreamDirection direction,
                         const char* name, std::uint32_t buffer_bytes, std::chrono::microseconds fragment)
    : connection_(std::move(connection)),
      stream_(stream),
      context_(context),
      spec_(spec),
      channel_map_(channel_map),
      direction_(direction),
      name_(name),
      buffer_bytes_(buffer_bytes),
      fragment_(fragment),
      frame_bytes_(pa_frame_size(&spec)),
      frames_per_second_(spec.rate),
      holds_sound_(direction != StreamDirection::playback) {}

HRESULT PulseStream::open(std::shared_ptr<PulseConnection> connection, const EndpointDescription& endpoint,
                          StreamDirection direction, const pa_sample_spec& spec, const pa_channel_map& channel_map,
                          std::uint32_t buffer_bytes, std::chrono::microseconds fragment,
                          std::shared_ptr<PulseStream>* result) {
    *result = nullptr;
    std::shared_ptr<PulseStream> opened;
    {
        MainloopLock lock(*connection);
        if (!connection->ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
        // Which server this is, for how a recording's capture times are told.
        bool pipewire = false;
        if (direction != StreamDirection::playback &&
            !connection->finish(lock, pa_context_get_server_info(connection->context(lock), &note_pipewire, &pipewire))) {
            return connection->ready(lock) ? server_timed_out : AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
        const char* name = stream_name(endpoint, direction);
        pa_stream* stream = pa_stream_new(connection->context(lock), name, &spec, &channel_map);
        if (!stream) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        try {
            opened.reset(new PulseStream(connection, connection->context(lock), stream, spec, channel_map, direction, name,
                                         buffer_bytes, fragment));
        } catch (const std::bad_alloc&) {
            pa_stream_unref(stream);
            return E_OUTOFMEMORY;
        }
        if (pipewire) opened->capture_timing_ = CaptureTiming::reported_latency;
        HRESULT connected = connect(stream, endpoint, direction, spec, buffer_bytes, fragment);
        if (FAILED(connected)) return connected;  // `opened` releases the stream after the lock
        bool settled = connection->wait_until(
            lock,
            [stream] {
                pa_stream_state_t state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            server_answer_timeout);
        if (!settled) return server_timed_out;
        if (pa_stream_get_state(stream) != PA_STREAM_READY) {
            return connection->ready(lock) ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_SERVICE_NOT_RUNNING;
        }
    }
    *result = std::move(opened);
    return S_OK;
}

void PulseStream::set_data_signal(const MainloopLock&, HANDLE event, std::size_t readable_bytes) {
    data_signal_ = event;
    signal_bytes_ = std::max<std::size_t>(readable_bytes, 1);
    install_signals(stream_);
}

void PulseStream::install_signals(pa_stream* stream) {
    pa_stream_set_read_callback(stream, data_signal_ ? &signal_data : nullptr, this);
    // A following recording hears of its own end even without a reader's event: the
    // follower is asked for another source then.
    const bool watched = data_signal_ || direction_ == StreamDirection::record_following;
    pa_stream_set_state_callback(stream, watched ? &signal_state : nullptr, this);
}

void PulseStream::signal_data(pa_stream*, size_t readable, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    if (readable >= stream->signal_bytes_) SetEvent(stream->data_signal_);
}

void PulseStream::signal_state(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    if (stream == owner->stream_ && owner->direction_ == StreamDirection::record_following && owner->on_source_lost_ &&
        pa_context_get_state(owner->context_) == PA_CONTEXT_READY) {
        // Its source went away (a sink unloaded or unplugged): the follower looks for
        // the default sink now, if the server still has one.
        owner->awaiting_source_ = true;
        owner->on_source_lost_();
    }
    if (owner->data_signal_) SetEvent(owner->data_signal_);
}

void PulseStream::unwatch(pa_stream* stream) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
}

void PulseStream::release(pa_stream*& stream) {
    if (!stream) return;
    unwatch(stream);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

void PulseStream::set_follow_listener(std::function<void()> source_lost, std::function<void()> done) {
    on_source_lost_ = std::move(source_lost);
    on_follow_done_ = std::move(done);
    install_signals(stream_);
}

bool PulseStream::on_source(std::uint32_t index) const {
    if (joining_) return joining_index_ == index;
    return !awaiting_source_ && pa_stream_get_device_index(stream_) == index;
}

void PulseStream::follow_source(const char* name, std::uint32_t index) {
    release(joining_);
    joining_ = pa_stream_new(context_, name_, &spec_, &channel_map_);
    joining_index_ = index;
    if (joining_) {
        pa_stream_set_state_callback(joining_, &joining_state, this);
        joining_started_ = started_;
        if (FAILED(connect_record(joining_, name, spec_, buffer_bytes_, fragment_, started_))) release(joining_);
    }
    if (!joining_) follow_failed();
}

void PulseStream::joining_state(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (stream != owner->joining_ || state == PA_STREAM_CREATING) return;
    owner->joining_ = nullptr;
    const bool started_at_connect = owner->joining_started_;
    if (state != PA_STREAM_READY) {
        release(stream);
        owner->follow_failed();
        return;
    }
    // What the stream it replaces has received stays to be read first; it gets no
    // more once disconnected.
    release(owner->retiring_);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(owner->stream_))) {
        unwatch(owner->stream_);
        owner->retiring_ = owner->stream_;
    } else {
        release(owner->stream_);
    }
    owner->stream_ = stream;
    owner->awaiting_source_ = false;
    if (started_at_connect != owner->started_) {
        // Started or stopped while it was being connected.
        if (pa_operation* corking = pa_stream_cork(stream, owner->started_ ? 0 : 1, nullptr, nullptr))
            pa_operation_unref(corking);
    }
    ++owner->generation_;
    owner->install_signals(stream);
    if (owner->data_signal_) SetEvent(owner->data_signal_);
    if (owner->on_follow_done_) owner->on_follow_done_();
}

void PulseStream::follow_failed() {
    // A stream that lost its source and found no other has failed: its reader is told.
    awaiting_source_ = false;
    if (data_signal_) SetEvent(data_signal_);
    if (on_follow_done_) on_follow_done_();
}

void PulseStream::drop_retiring(const MainloopLock&) { release(retiring_); }

PulseStream::~PulseStream() {
    MainloopLock lock(*connection_);
    data_signal_ = nullptr;
    on_source_lost_ = nullptr;
    on_follow_done_ = nullptr;
    release(joining_);
    release(retiring_);
    release(stream_);
}

HRESULT PulseStream::set_started(bool started) {
    MainloopLock lock(*connection_);
    HRESULT result;
    if (started && !holds_sound_) {
        // Stays corked until it is given sound; fails as an uncork would on a stream
        // the server has ended.
        connection_->dispatch_pending(lock);
        result = pa_stream_get_state(stream_) == PA_STREAM_READY ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
    } else {
        result = set_corked(lock, !started);
    }
    started_ = started && SUCCEEDED(result);  // a failed stop still leaves it stopped
    return result;
}

HRESULT PulseStream::note_sound(const MainloopLock& lock) {
    if (holds_sound_) return S_OK;
    holds_sound_ = true;
    return started_ ? set_corked(lock, false) : S_OK;
}

HRESULT PulseStream::set_corked(const MainloopLock& lock, bool corked) {
    int granted = 0;
    // libpulse sends no request (null) for a failed stream or connection.
    if (!connection_->finish(lock, pa_stream_cork(stream_, corked ? 1 : 0, &take_success, &granted)) || !granted) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
}

}  // namespace kelvane::platform::pulse
