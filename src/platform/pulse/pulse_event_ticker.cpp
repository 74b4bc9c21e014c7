#include "pulse_event_ticker.h"

namespace kelvane::platform::pulse {

std::unique_ptr<EventTicker> EventTicker::start(std::shared_ptr<PulseConnection> connection, HANDLE event,
                                                std::chrono::microseconds period) {
    std::unique_ptr<EventTicker> ticker(new EventTicker(std::move(connection), event, period));
    MainloopLock lock(*ticker->connection_);
    ticker->timer_ = pa_context_rttime_new(ticker->connection_->context(lock), ticker->next_tick(), &EventTicker::tick,
                                           ticker.get());
    if (!ticker->timer_) return nullptr;
    return ticker;
}

EventTicker::~EventTicker() {
    if (!timer_) return;
    MainloopLock lock(*connection_);
    connection_->free_time_event(lock, timer_);
}

pa_usec_t EventTicker::next_tick() const { return pa_rtclock_now() + static_cast<pa_usec_t>(period_.count()); }

void EventTicker::tick(pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* self) {
    auto* ticker = static_cast<EventTicker*>(self);
    SetEvent(ticker->event_);
    MainloopLock lock(*ticker->connection_);  // held already: the loop runs under it
    pa_context_rttime_restart(ticker->connection_->context(lock), timer, ticker->next_tick());
}

}  // namespace kelvane::platform::pulse
