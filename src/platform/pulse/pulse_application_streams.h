// The playback streams (sink inputs) of one process tree, each recorded on its own: a
// monitor stream per sink input (the server's per-stream monitor) on the monitor
// source of the sink it plays on, in one sample format that the server converts to.
// It follows the sink inputs as they come, go and move between sinks: the server ends
// a sink input's monitor stream when the sink input moves, so it is opened again on
// the new sink. What each stream receives is queued, in order, for the mixer.
//
// A sink input belongs to the tree when the process that plays it is the target
// process or a descendant of it at the time the server reports it: the sink input's
// `application.process.id`, or, for a sink input that names none (a program that
// plays through PipeWire's own interface), its client's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "pulse_connection.h"

namespace kelvane::platform::pulse {

class ApplicationStreams final : private SubscriptionListener {
public:
    using Clock = std::chrono::steady_clock;

    // One sink input of the tree and what its monitor stream has delivered.
    struct Input {
        std::uint32_t sink_input = PA_INVALID_INDEX;
        std::deque<float> queued;                  // samples received, not yet mixed
        std::optional<Clock::time_point> last_data_at;  // when its stream last delivered
        bool recording = false;                    // its monitor stream is open and ready
        // Below: the follower's own state.
        pa_stream* stream = nullptr;               // the monitor stream, if open
        std::uint32_t sink = PA_INVALID_INDEX;     // the sink that stream records from
        std::uint32_t opening_on = PA_INVALID_INDEX;  // a sink whose description is awaited
        bool gone = false;                         // the sink input has ended
        bool stream_was_ready = false;             // the open stream has been set up
        int refusals = 0;                          // streams in a row that ended before
    };

    // `spec` is the format every stream is recorded in (32-bit float, the server
    // converts); `buffer_bytes` bounds what the server keeps of each, and each asks
    // to be handed its data in `fragment`s.
    ApplicationStreams(std::shared_ptr<PulseConnection> connection, std::uint32_t target_process,
                       const pa_sample_spec& spec, const pa_channel_map& channel_map, std::uint32_t buffer_bytes,
                       std::chrono::microseconds fragment);
    ~ApplicationStreams();
    ApplicationStreams(const ApplicationStreams&) = delete;
    ApplicationStreams& operator=(const ApplicationStreams&) = delete;

    // Starts following: subscribes to the sink inputs' events, opens a stream for each
    // sink input of the tree that plays now, and waits (bounded) until those streams
    // are set up. AUDCLNT_E_SERVICE_NOT_RUNNING when the connection is gone,
    // server_timed_out when the server does not answer.
    HRESULT start();
    // Stops following: closes every stream and forgets what was queued.
    void stop();

    // Takes in what the server has sent (its events, every stream's data into that
    // stream's queue). AUDCLNT_E_DEVICE_INVALIDATED once the connection has failed.
    HRESULT receive(const MainloopLock& lock);

    // The inputs, in the order they joined; one whose sink input has ended stays until
    // its queue has been mixed. Read and consumed under the lock.
    std::vector<Input>& inputs(const MainloopLock&) { return inputs_; }
    // How often each stream asks to be handed its data.
    std::chrono::microseconds fragment() const { return fragment_; }
    // When following started; unset while stopped.
    std::optional<Clock::time_point> started_at(const MainloopLock&) const { return started_at_; }

    // How many of the tree's streams are recorded now (their monitor streams are
    // open and ready), as of the last receive; 0 while stopped. Readable from any
    // thread, for as long as the holder keeps it, this object gone or not.
    std::shared_ptr<const std::atomic<std::uint32_t>> recorded_stream_count() const { return recorded_streams_; }

    PulseConnection& connection() const { return *connection_; }
    std::uint8_t channels() const { return spec_.channels; }
    std::uint32_t frames_per_second() const { return spec_.rate; }

private:
    // A request to the server whose answer is awaited; its callback finds its owner and
    // what it was about through it.
    struct Request {
        ApplicationStreams* owner;
        std::uint32_t sink_input;  // PA_INVALID_INDEX for the list of all of them
        pa_operation* operation = nullptr;
    };

    void on_server_event(pa_subscription_event_type_t event, std::uint32_t index) override;
    static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* request);
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* request);
    static void on_client(pa_context*, const pa_client_info* info, int eol, void* request);
    static void on_data(pa_stream* stream, size_t bytes, void* self);

    // Sends a request made by `send` (given the Request to pass as userdata); false
    // when libpulse sent nothing or memory ran out.
    template <class Send>
    bool send_request(std::uint32_t sink_input, Send send);
    void finish_request(Request* request);
    void ask_about(std::uint32_t sink_input);
    void consider(const pa_sink_input_info& info);
    // Follows `sink_input` from now on; null when memory ran out.
    Input* add(std::uint32_t sink_input);
    void open_stream(std::uint32_t sink_input, const pa_sink_info& sink);
    // Takes in what a ready stream holds; closes one that has ended and asks where its
    // sink input is now.
    void drain(Input& input, Clock::time_point now);
    void close_stream(Input& input);
    Input* find(std::uint32_t sink_input);

    const std::shared_ptr<PulseConnection> connection_;
    const std::uint32_t target_process_;
    const pa_sample_spec spec_;
    const pa_channel_map channel_map_;
    const std::uint32_t buffer_bytes_;
    const std::chrono::microseconds fragment_;
    pa_context* const context_;  // the connection's, used only under its lock
    // All below are guarded by the connection's lock.
    bool listening_ = false;
    std::optional<Clock::time_point> started_at_;
    std::vector<Input> inputs_;
    std::list<Request> requests_;  // stable addresses: each is a callback's userdata
    const std::shared_ptr<std::atomic<std::uint32_t>> recorded_streams_ =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace kelvane::platform::pulse
