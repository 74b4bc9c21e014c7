// Keeps a recording of a sink's monitor on the server's default sink: when the
// default changes (a desktop switching to headphones), or the recorded sink goes away
// while another remains, the recording goes on from the default sink's monitor, on a
// stream connected there anew (PulseStream::follow_source). Its sample format stays;
// the server converts. When no sink is left, the recording fails, as a recording of a
// sink that goes does.
#pragma once

#include <memory>
#include <string>

#include "pulse_connection.h"
#include "pulse_stream.h"

namespace kelvane::platform::pulse {

class DefaultSinkFollower final : private SubscriptionListener {
public:
    // Subscribes to the server's sink and server events on the stream's connection.
    // Takes the connection's lock itself. Null when the subscription cannot be made
    // (the stream then stays where it is).
    static std::unique_ptr<DefaultSinkFollower> follow(std::shared_ptr<PulseStream> stream);

    // Stops following: no callback of this object runs after it.
    ~DefaultSinkFollower();
    DefaultSinkFollower(const DefaultSinkFollower&) = delete;
    DefaultSinkFollower& operator=(const DefaultSinkFollower&) = delete;

private:
    DefaultSinkFollower(std::shared_ptr<PulseStream> stream, pa_context* context);

    // The steps of one check, each a request to the server answered on whichever
    // thread runs the connection's callbacks (always under its lock). One check runs
    // at a time; events meanwhile ask for one more.
    void check();
    void check_done();
    void track(pa_operation* request);
    void forget_request();
    void give_up();

    void on_server_event(pa_subscription_event_type_t event, std::uint32_t index) override;
    static void on_server_info(pa_context*, const pa_server_info* info, void* self);
    static void on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* self);

    const std::shared_ptr<PulseStream> stream_;
    // The connection's libpulse object, used only under its lock.
    pa_context* const context_;
    pa_operation* request_ = nullptr;  // the step under way, if any
    bool checking_ = false;
    bool check_again_ = false;
    std::uint32_t default_monitor_ = PA_INVALID_INDEX;
    std::string default_monitor_name_;
};

}  // namespace kelvane::platform::pulse
