#include "pulse_connection.h"

#include <algorithm>
#include <new>

namespace kelvane::platform::pulse {

namespace {
// Bounds one non-blocking drain: each iteration reads at most one piece of a message,
// and a server that sends without pause must not keep the caller here.
constexpr int most_iterations_per_drain = 256;
}  // namespace

namespace {
// The connection whose lock the calling thread took last (through a MainloopLock).
thread_local const PulseConnection* connection_locked_here = nullptr;
}  // namespace

MainloopLock::MainloopLock(PulseConnection& connection)
    : guard_(connection.acquire(), std::adopt_lock), previously_locked_(connection_locked_here) {
    connection_locked_here = &connection;
}

MainloopLock::~MainloopLock() { connection_locked_here = previously_locked_; }

std::recursive_mutex& PulseConnection::acquire() {
    if (mutex_.try_lock()) return mutex_;
    lock_requests_.fetch_add(1);
    // Whoever holds the lock may be asleep in the loop's poll: woken, a drive_until
    // gives the lock up, and a bounded wait for an answer goes on after one iteration.
    if (mainloop_) pa_mainloop_wakeup(mainloop_);
    mutex_.lock();
    {
        std::lock_guard<std::mutex> handoff(handoff_mutex_);
        lock_requests_.fetch_sub(1);
    }
    lock_requests_served_.notify_all();
    return mutex_;
}

void PulseConnection::drive_until(const std::function<bool()>& signalled,
                                  std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::recursive_mutex> held(mutex_);
    driving_thread_.store(std::this_thread::get_id());
    while (!signalled()) {
        if (lock_requests_.load() > 0) {
            driving_thread_.store(std::thread::id());
            held.unlock();
            {
                std::unique_lock<std::mutex> handoff(handoff_mutex_);
                lock_requests_served_.wait_until(handoff, deadline, [this] { return lock_requests_.load() == 0; });
            }
            held.lock();
            driving_thread_.store(std::this_thread::get_id());
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        bool expired = false;
        pa_time_event* timer = start_deadline(std::chrono::ceil<std::chrono::milliseconds>(left), &expired);
        if (!timer) break;
        bool iterating = true;
        while (!signalled() && !expired && lock_requests_.load() == 0 && (iterating = iterate_blocking())) {
        }
        cancel_deadline(timer);
        if (expired || !iterating) break;
    }
    driving_thread_.store(std::thread::id());
}

void PulseConnection::wake() {
    // A thread that holds the lock (signalling from inside the loop, or from a call on
    // one of the connection's streams) has no one else's poll to end: the next wait
    // looks at the signal before it polls.
    if (connection_locked_here == this || driving_thread_.load() == std::this_thread::get_id()) return;
    pa_mainloop_wakeup(mainloop_);
}

HRESULT PulseConnection::open(std::shared_ptr<PulseConnection>* result) {
    *result = nullptr;
    // Without the client library there is no way to any server.
    if (!load_libpulse()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_mainloop_new();
    if (!connection->mainloop_) return E_OUTOFMEMORY;

    MainloopLock lock(*connection);
    pa_context* context = pa_context_new(pa_mainloop_get_api(connection->mainloop_), "kelvane");
    if (!context) return E_OUTOFMEMORY;
    connection->context_ = context;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    bool settled = connection->wait_until(
        lock,
        [context] {
            pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        server_answer_timeout);
    if (!settled) return server_timed_out;
    if (!connection->ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    *result = connection;
    return S_OK;
}

PulseConnection::~PulseConnection() {
    if (!mainloop_) return;
    if (context_) {
        MainloopLock lock(*this);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_mainloop_free(mainloop_);
}

bool PulseConnection::ready(const MainloopLock&) const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::dispatch_pending(const MainloopLock&) {
    for (int i = 0; i < most_iterations_per_drain; ++i) {
        if (pa_mainloop_iterate(mainloop_, 0, nullptr) <= 0) break;
    }
}

bool PulseConnection::iterate_blocking() { return pa_mainloop_iterate(mainloop_, 1, nullptr) >= 0; }

bool PulseConnection::finish(const MainloopLock& lock, pa_operation* operation) {
    if (!operation) return false;
    bool settled = wait_until(
        lock, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
        server_answer_timeout);
    if (!settled) pa_operation_cancel(operation);  // its callback will not run after this
    bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return completed;
}

bool PulseConnection::add_subscription_listener(const MainloopLock&, SubscriptionListener* listener,
                                                pa_subscription_mask_t mask) {
    try {
        subscriptions_.push_back({listener, mask});
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (subscriptions_.size() == 1) pa_context_set_subscribe_callback(context_, &PulseConnection::dispatch_event, this);
    if (subscribe_to_listeners_events()) return true;
    subscriptions_.pop_back();
    if (subscriptions_.empty()) pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    return false;
}

void PulseConnection::remove_subscription_listener(const MainloopLock&, SubscriptionListener* listener) {
    auto found = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                              [listener](const Subscription& subscription) { return subscription.listener == listener; });
    if (found == subscriptions_.end()) return;
    subscriptions_.erase(found);
    if (subscriptions_.empty()) pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // A narrower subscription only spares the server's messages: events of other kinds
    // reach no listener anyway, so a request that cannot be sent changes nothing.
    subscribe_to_listeners_events();
}

bool PulseConnection::subscribe_to_listeners_events() {
    int mask = 0;
    for (const Subscription& subscription : subscriptions_) mask |= subscription.mask;
    pa_operation* subscribed =
        pa_context_subscribe(context_, static_cast<pa_subscription_mask_t>(mask), nullptr, nullptr);
    if (!subscribed) return false;
    pa_operation_unref(subscribed);  // completes on its own; nothing to learn from it
    return true;
}

void PulseConnection::dispatch_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t index,
                                     void* self) {
    // Each kind of event has the mask bit at its facility's number.
    const int kind = 1 << (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
    // By index: a listener may add another while it is told.
    const std::vector<Subscription>& subscriptions = static_cast<PulseConnection*>(self)->subscriptions_;
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
        if (subscriptions[i].mask & kind) subscriptions[i].listener->on_server_event(event, index);
    }
}

pa_time_event* PulseConnection::start_deadline(std::chrono::milliseconds timeout, bool* expired) {
    pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    return pa_context_rttime_new(context_, at, &expire_deadline, expired);
}

void PulseConnection::free_time_event(const MainloopLock&, pa_time_event* timer) { cancel_deadline(timer); }

void PulseConnection::cancel_deadline(pa_time_event* timer) {
    pa_mainloop_api* api = pa_mainloop_get_api(mainloop_);
    api->time_free(timer);
}

void PulseConnection::expire_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* expired) {
    *static_cast<bool*>(expired) = true;
}

}  // namespace kelvane::platform::pulse
