#include "pulse_application_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "process_tree.h"

namespace kelvane::platform::pulse {

namespace {

// What the server keeps of a stream that is not read for a while: whatever buffer the
// caller asked for, at least this much.
constexpr pa_usec_t record_queue = 10 * PA_USEC_PER_SEC;

constexpr std::uint32_t server_chooses = static_cast<std::uint32_t>(-1);

// How many streams in a row the server may refuse (end before they are set up) for
// one sink input before it is given up: a server that cannot record it.
constexpr int most_refusals = 3;

// The process id that `key` of `properties` holds; 0 if none.
std::uint32_t process_in(const pa_proplist* properties, const char* key) {
    const char* text = properties ? pa_proplist_gets(properties, key) : nullptr;
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' && value <= 0xFFFFFFFFul ? static_cast<std::uint32_t>(value) : 0;
}

// The process that opened a sink input, as it told the server; 0 if it did not say.
std::uint32_t process_of(const pa_sink_input_info& info) { return process_in(info.proplist, "application.process.id"); }

// The process of a client: what the program told, else (PipeWire) the peer process
// the server saw on its socket. The order matters: a program that speaks the
// PulseAudio protocol to PipeWire has the protocol server's process as that peer.
std::uint32_t process_of(const pa_client_info& info) {
    const std::uint32_t told = process_in(info.proplist, "application.process.id");
    return told ? told : process_in(info.proplist, "pipewire.sec.pid");
}

}  // namespace

ApplicationStreams::ApplicationStreams(std::shared_ptr<PulseConnection> connection, std::uint32_t target_process,
                                       const pa_sample_spec& spec, const pa_channel_map& channel_map,
                                       std::uint32_t buffer_bytes, std::chrono::microseconds fragment)
    : connection_(std::move(connection)),
      target_process_(target_process),
      spec_(spec),
      channel_map_(channel_map),
      buffer_bytes_(buffer_bytes),
      fragment_(fragment),
      context_(connection_->context(MainloopLock(*connection_))) {}

ApplicationStreams::~ApplicationStreams() { stop(); }

HRESULT ApplicationStreams::start() {
    MainloopLock lock(*connection_);
    if (listening_) return S_OK;
    if (!connection_->ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Subscribed before the list is asked for, so that no sink input falls between.
    if (!connection_->add_subscription_listener(lock, this, PA_SUBSCRIPTION_MASK_SINK_INPUT)) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    listening_ = true;
    started_at_ = Clock::now();
    if (!send_request(PA_INVALID_INDEX, [this](Request* request) {
            return pa_context_get_sink_input_info_list(context_, &ApplicationStreams::on_sink_input, request);
        })) {
        stop();
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // The answers chain (a sink input, then its sink, then its stream): wait for all of
    // them, so that what plays at the start is recorded from the start.
    bool settled = connection_->wait_until(
        lock,
        [this] {
            if (!requests_.empty()) return false;
            return std::none_of(inputs_.begin(), inputs_.end(), [](const Input& input) {
                return input.stream && pa_stream_get_state(input.stream) == PA_STREAM_CREATING;
            });
        },
        server_answer_timeout);
    if (!connection_->ready(lock)) {
        stop();
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (!settled) {
        stop();
        return server_timed_out;
    }
    return S_OK;
}

void ApplicationStreams::stop() {
    MainloopLock lock(*connection_);
    if (listening_) connection_->remove_subscription_listener(lock, this);
    listening_ = false;
    started_at_.reset();
    recorded_streams_->store(0);
    for (Request& request : requests_) {
        pa_operation_cancel(request.operation);  // its callback will not run after this
        pa_operation_unref(request.operation);
    }
    requests_.clear();
    for (Input& input : inputs_) close_stream(input);
    inputs_.clear();
}

HRESULT ApplicationStreams::receive(const MainloopLock& lock) {
    connection_->dispatch_pending(lock);
    if (!connection_->ready(lock)) {
        recorded_streams_->store(0);
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    const Clock::time_point now = Clock::now();
    // By index: draining may ask the server about a sink input, never add one here.
    for (std::size_t i = 0; i < inputs_.size(); ++i) drain(inputs_[i], now);
    inputs_.erase(std::remove_if(inputs_.begin(), inputs_.end(),
                                 [](const Input& input) { return input.gone && !input.stream && input.queued.empty(); }),
                  inputs_.end());
    recorded_streams_->store(static_cast<std::uint32_t>(
        std::count_if(inputs_.begin(), inputs_.end(), [](const Input& input) { return input.recording; })));
    return S_OK;
}

template <class Send>
bool ApplicationStreams::send_request(std::uint32_t sink_input, Send send) {
    Request* request;
    try {
        request = &requests_.emplace_back(Request{this, sink_input});
    } catch (const std::bad_alloc&) {
        return false;
    }
    request->operation = send(request);
    if (request->operation) return true;
    requests_.pop_back();
    return false;
}

void ApplicationStreams::finish_request(Request* request) {
    pa_operation_unref(request->operation);
    requests_.remove_if([request](const Request& candidate) { return &candidate == request; });
}

ApplicationStreams::Input* ApplicationStreams::find(std::uint32_t sink_input) {
    for (Input& input : inputs_) {
        if (input.sink_input == sink_input) return &input;
    }
    return nullptr;
}

void ApplicationStreams::ask_about(std::uint32_t sink_input) {
    // Nothing sent means the connection is failing, which the next poll reports.
    send_request(sink_input, [this, sink_input](Request* request) {
        return pa_context_get_sink_input_info(context_, sink_input, &ApplicationStreams::on_sink_input, request);
    });
}

void ApplicationStreams::on_server_event(pa_subscription_event_type_t event, std::uint32_t index) {
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) {
        // New, or changed (moved to another sink among other things).
        ask_about(index);
        return;
    }
    if (Input* input = find(index)) {
        drain(*input, Clock::now());
        close_stream(*input);
        input->gone = true;
    }
}

// Called once per sink input, then once more with eol set (negative on error: for a
// single sink input, that it has gone).
void ApplicationStreams::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    ApplicationStreams& self = *request->owner;
    if (eol == 0) {
        if (info) self.consider(*info);
        return;
    }
    if (eol < 0 && request->sink_input != PA_INVALID_INDEX) {
        if (Input* input = self.find(request->sink_input)) {
            self.close_stream(*input);
            input->gone = true;
        }
    }
    self.finish_request(request);
}

ApplicationStreams::Input* ApplicationStreams::add(std::uint32_t sink_input) {
    try {
        Input added;
        added.sink_input = sink_input;
        inputs_.push_back(std::move(added));
    } catch (const std::bad_alloc&) {
        return nullptr;  // not recorded; there is no way to report it from here
    }
    return &inputs_.back();
}

void ApplicationStreams::consider(const pa_sink_input_info& info) {
    Input* input = find(info.index);
    if (!input) {
        const std::uint32_t process = process_of(info);
        if (process == 0 && info.client != PA_INVALID_INDEX) {
            // Its client may know the process: asked, and the sink input again if it is ours.
            const std::uint32_t client = info.client, sink_input = info.index;
            send_request(sink_input, [this, client](Request* request) {
                return pa_context_get_client_info(context_, client, &ApplicationStreams::on_client, request);
            });
            return;
        }
        if (!process_is_in_tree(process, target_process_) || !(input = add(info.index))) return;
    }
    if (input->gone || info.sink == PA_INVALID_INDEX) return;  // a sink input between sinks is reported again
    if (input->stream && input->sink == info.sink && PA_STREAM_IS_GOOD(pa_stream_get_state(input->stream))) return;
    if (input->opening_on == info.sink) return;
    if (input->stream) {
        // Moved: what the old stream holds comes first, then it is replaced.
        drain(*input, Clock::now());
        close_stream(*input);
    }
    const std::uint32_t sink = info.sink;
    if (send_request(info.index, [this, sink](Request* request) {
            return pa_context_get_sink_info_by_index(context_, sink, &ApplicationStreams::on_sink, request);
        })) {
        input->opening_on = sink;
    }
}

// Called once for the client, then once more with eol set (negative if it has gone).
void ApplicationStreams::on_client(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    ApplicationStreams& self = *request->owner;
    if (eol == 0) {
        // Asked about again, now that it is known to be ours: where it plays may have
        // changed meanwhile. Two questions in flight about one sink input add it once.
        if (info && process_is_in_tree(process_of(*info), self.target_process_) && !self.find(request->sink_input) &&
            self.add(request->sink_input)) {
            self.ask_about(request->sink_input);
        }
        return;
    }
    self.finish_request(request);
}

// Called once per matching sink, then once more with eol set.
void ApplicationStreams::on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    ApplicationStreams& self = *request->owner;
    if (eol == 0) {
        if (info) self.open_stream(request->sink_input, *info);
        return;
    }
    if (Input* input = self.find(request->sink_input)) {
        // A sink that went meanwhile: the sink input's move to another is reported.
        if (!input->stream) input->opening_on = PA_INVALID_INDEX;
    }
    self.finish_request(request);
}

void ApplicationStreams::open_stream(std::uint32_t sink_input, const pa_sink_info& sink) {
    Input* input = find(sink_input);
    if (!input || input->gone || input->stream || input->opening_on != sink.index || !sink.monitor_source_name) return;
    input->opening_on = PA_INVALID_INDEX;
    pa_stream* stream = pa_stream_new(context_, "kelvane application",
                                      &spec_, &channel_map_);
    if (!stream) return;
    pa_buffer_attr attributes{};
    attributes.maxlength = std::max(buffer_bytes_, static_cast<std::uint32_t>(pa_usec_to_bytes(record_queue, &spec_)));
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_.count(), &spec_));
    attributes.tlength = attributes.prebuf = attributes.minreq = server_chooses;
    // DONT_MOVE: the stream belongs to the sink input's sink; when that changes, a new
    // one is opened on the new sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // Taken in as it comes: what a stream holds unread when the server ends it (its
    // sink input has gone) cannot be read any more.
    pa_stream_set_read_callback(stream, &ApplicationStreams::on_data, this);
    if (pa_stream_set_monitor_stream(stream, sink_input) < 0 ||
        pa_stream_connect_record(stream, sink.monitor_source_name, &attributes, flags) < 0) {
        pa_stream_unref(stream);
        return;
    }
    input->stream = stream;
    input->sink = sink.index;
    input->stream_was_ready = false;
}

// Runs while the loop is iterated, under the connection's lock.
void ApplicationStreams::on_data(pa_stream* stream, size_t, void* self) {
    auto& streams = *static_cast<ApplicationStreams*>(self);
    for (Input& input : streams.inputs_) {
        if (input.stream == stream) {
            streams.drain(input, Clock::now());
            return;
        }
    }
}

void ApplicationStreams::drain(Input& input, Clock::time_point now) {
    if (!input.stream) return;
    const pa_stream_state_t state = pa_stream_get_state(input.stream);
    input.recording = state == PA_STREAM_READY;
    if (state == PA_STREAM_CREATING) return;
    if (state != PA_STREAM_READY) {
        // Ended by the server: the sink input moved or went. Where is it now? A sink
        // input whose streams the server keeps refusing is given up.
        const bool refused = !input.stream_was_ready;
        close_stream(input);
        input.refusals = refused ? input.refusals + 1 : 0;
        if (input.refusals >= most_refusals) input.gone = true;
        if (!input.gone) ask_about(input.sink_input);
        return;
    }
    input.stream_was_ready = true;
    bool delivered = false;
    try {
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(input.stream, &data, &bytes) < 0 || bytes == 0) break;
            const std::size_t samples = bytes / sizeof(float);
            if (data) {
                const std::size_t at = input.queued.size();
                input.queued.resize(at + samples);
                // The bytes of a peeked chunk need not be aligned for float.
                auto* source = static_cast<const unsigned char*>(data);
                for (std::size_t i = 0; i < samples; ++i) {
                    std::memcpy(&input.queued[at + i], source + i * sizeof(float), sizeof(float));
                }
            } else {
                input.queued.insert(input.queued.end(), samples, 0.0f);  // a hole: silence
            }
            delivered = true;
            if (pa_stream_drop(input.stream) < 0) break;
        }
    } catch (const std::bad_alloc&) {
        // What did not fit is left with the server for the next poll.
    }
    if (delivered) input.last_data_at = now;
}

void ApplicationStreams::close_stream(Input& input) {
    input.recording = false;
    input.opening_on = PA_INVALID_INDEX;
    if (!input.stream) return;
    pa_stream_set_read_callback(input.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(input.stream))) pa_stream_disconnect(input.stream);
    pa_stream_unref(input.stream);
    input.stream = nullptr;
    input.sink = PA_INVALID_INDEX;
}

}  // namespace kelvane::platform::pulse
