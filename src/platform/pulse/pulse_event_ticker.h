// Signals an event once per period while the connection's loop is iterated: the clock
// of a capture whose packets come due with time (the mix of an application's streams,
// silence while it plays nothing) rather than with the data of one stream.
#pragma once

#include <chrono>
#include <memory>

#include "pulse_connection.h"

namespace kelvane::platform::pulse {

class EventTicker {
public:
    // Null when the loop takes no timer (the connection has failed).
    static std::unique_ptr<EventTicker> start(std::shared_ptr<PulseConnection> connection, HANDLE event,
                                              std::chrono::microseconds period);
    ~EventTicker();
    EventTicker(const EventTicker&) = delete;
    EventTicker& operator=(const EventTicker&) = delete;

private:
    EventTicker(std::shared_ptr<PulseConnection> connection, HANDLE event, std::chrono::microseconds period)
        : connection_(std::move(connection)), event_(event), period_(period) {}
    static void tick(pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* self);
    pa_usec_t next_tick() const;

    const std::shared_ptr<PulseConnection> connection_;
    const HANDLE event_;
    const std::chrono::microseconds period_;
    pa_time_event* timer_ = nullptr;  // used under the connection's lock
};

}  // namespace kelvane::platform::pulse
