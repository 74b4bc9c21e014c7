// One connection to the sound server: a libpulse context on a plain main loop that no
// thread of its own runs. Whoever needs the connection takes its lock and iterates the
// loop: the capture client without blocking (it takes what the socket already holds),
// requests such as connecting, opening a stream or corking it with a bounded wait for
// the answer. So a recording wakes no thread but the capture thread. The enumerator,
// devices, audio clients and streams share the connection through std::shared_ptr; the
// last owner to go disconnects.
//
// A capture client's event is bound to its connection (EventDriver): the thread that
// waits for it iterates the loop, sleeping in the loop's poll on the server's socket
// until the stream's data signals the event or the wait's deadline passes. Any other
// thread that needs the connection meanwhile wakes that poll (pa_mainloop_wakeup), and
// the waiting thread gives the lock up until it has been served, so that a stop or a
// request never waits behind a sleeping capture thread.
#pragma once

#include "pulse_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "com_substitute/event_driver.h"

namespace kelvane::platform::pulse {

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): the server did not answer in time.
constexpr HRESULT server_timed_out = hresult_from_bits(0x800705B4u);

// How long any single request may wait for the server's answer.
constexpr std::chrono::milliseconds server_answer_timeout{5000};

class PulseConnection;

// Told of the server's events of the kinds it subscribed to, inside an iteration of
// the loop (so under the connection's lock). It must not iterate the loop.
class SubscriptionListener {
public:
    virtual void on_server_event(pa_subscription_event_type_t event, std::uint32_t index) = 0;

protected:
    ~SubscriptionListener() = default;
};

// Holds the connection's lock for its lifetime. Every libpulse call on the connection,
// its context or its streams is made while one of these exists; the loop's callbacks
// run inside an iteration, so under the lock of the thread that iterates. The lock is
// recursive, so a callback may take it again, but must not iterate.
class MainloopLock {
public:
    explicit MainloopLock(PulseConnection& connection);
    ~MainloopLock();
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    std::lock_guard<std::recursive_mutex> guard_;
    const PulseConnection* previously_locked_;  // by this thread, restored when this lock goes
};

class PulseConnection final : public EventDriver {
public:
    // Connects to the server that libpulse's usual rules name (PULSE_SERVER, client
    // configuration, the user's runtime directory), never starting one. Returns
    // AUDCLNT_E_SERVICE_NOT_RUNNING when it refuses or fails, server_timed_out when it
    // does not become ready in time.
    static HRESULT open(std::shared_ptr<PulseConnection>* connection);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_context* context(const MainloopLock&) const { return context_; }
    bool ready(const MainloopLock&) const;

    // Dispatches whatever the server has already sent and sends what is queued for it,
    // without waiting for anything. A server that has gone shows here: the context and
    // its streams fail.
    void dispatch_pending(const MainloopLock& lock);

    // Iterates the loop, blocking, until `done()` holds or `timeout` passes. Returns
    // done().
    template <class Predicate>
    bool wait_until(const MainloopLock& lock, Predicate done, std::chrono::milliseconds timeout);

    // Waits for a request to complete and releases it; cancels it if the server does
    // not answer in time. True when it completed: its callback has run and tells
    // whether the server granted it. False for a null request (libpulse refused to
    // send it), a lost connection or no answer in time.
    bool finish(const MainloopLock& lock, pa_operation* operation);

    // The context has one subscription and one event callback: the connection owns
    // them and hands each event to every listener whose mask covers its kind. The
    // subscription asks for the union of the listeners' masks. Adding fails (false)
    // when the subscription cannot be sent; a listener is removed before it goes, and
    // no event reaches it after that.
    bool add_subscription_listener(const MainloopLock& lock, SubscriptionListener* listener,
                                   pa_subscription_mask_t mask);
    void remove_subscription_listener(const MainloopLock& lock, SubscriptionListener* listener);

    // Frees a timer made on the context (pa_context_rttime_new).
    void free_time_event(const MainloopLock& lock, pa_time_event* timer);

    // EventDriver: iterates the loop (taking the lock, and giving it up to whoever
    // asks for it) until `signalled()` or the deadline.
    void drive_until(const std::function<bool()>& signalled, std::chrono::steady_clock::time_point deadline) override;
    void wake() override;

private:
    friend class MainloopLock;
    PulseConnection() = default;

    // Takes the lock for a MainloopLock; a thread sleeping in drive_until is woken and
    // gives it up.
    std::recursive_mutex& acquire();

    // A one-shot timer on the loop that marks a wait as expired; firing it also ends
    // the blocking iteration.
    pa_time_event* start_deadline(std::chrono::milliseconds timeout, bool* expired);
    void cancel_deadline(pa_time_event* timer);
    static void expire_deadline(pa_mainloop_api* api, pa_time_event* timer, const struct timeval* at,
                                void* expired);
    // One blocking iteration; false when the loop cannot be iterated any more.
    bool iterate_blocking();

    // Asks the server for the events of the listeners' masks; false when libpulse sent nothing.
    bool subscribe_to_listeners_events();
    static void dispatch_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* self);

    struct Subscription {
        SubscriptionListener* listener;
        pa_subscription_mask_t mask;
    };

    std::recursive_mutex mutex_;
    // Threads waiting in acquire() for the lock; drive_until lets them in first.
    std::atomic<int> lock_requests_{0};
    std::mutex handoff_mutex_;
    std::condition_variable lock_requests_served_;
    std::atomic<std::thread::id> driving_thread_{};  // the thread inside drive_until, if any
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<Subscription> subscriptions_;  // guarded by the lock
};

template <class Predicate>
bool PulseConnection::wait_until(const MainloopLock&, Predicate done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    bool expired = false;
    pa_time_event* timer = start_deadline(timeout, &expired);
    if (!timer) return false;
    while (!done() && !expired && iterate_blocking()) {
    }
    cancel_deadline(timer);
    return done();
}

}  // namespace kelvane::platform::pulse
