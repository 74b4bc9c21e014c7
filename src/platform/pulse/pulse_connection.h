// One connection to the sound server: a libpulse context served by its own threaded
// main loop. The enumerator, devices, audio clients and streams share it through
// std::shared_ptr; the last owner to go disconnects and stops the loop's thread.
#pragma once

#include "pulse_api.h"

#include <chrono>
#include <memory>

#include "audio_platform.h"

namespace kelvane::platform::pulse {

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): the server did not answer in time.
constexpr HRESULT server_timed_out = hresult_from_bits(0x800705B4u);

// How long any single request may wait for the server's answer.
constexpr std::chrono::milliseconds server_answer_timeout{5000};

class PulseConnection;

// Holds the main loop's lock for its lifetime. Every libpulse call on the connection,
// its context or its streams is made while one of these exists, except from the
// loop's own callbacks, which already run under the lock.
class MainloopLock {
public:
    explicit MainloopLock(PulseConnection& connection);
    ~MainloopLock();
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

class PulseConnection {
public:
    // Connects to the server that libpulse's usual rules name (PULSE_SERVER, client
    // configuration, the user's runtime directory), never starting one. Returns
    // AUDCLNT_E_SERVICE_NOT_RUNNING when it refuses or fails, server_timed_out when it
    // does not become ready in time.
    static HRESULT open(std::shared_ptr<PulseConnection>* connection);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context(const MainloopLock&) const { return context_; }
    bool ready(const MainloopLock&) const;

    // Blocks (releasing the lock meanwhile) until `done()` holds or `timeout` passes.
    // Any callback that may change what `done` looks at must signal the main loop.
    // Returns done().
    template <class Predicate>
    bool wait_until(const MainloopLock& lock, Predicate done, std::chrono::milliseconds timeout);

    // Waits for a request to complete and releases it; cancels it if the server does
    // not answer in time. True when it completed: its callback has run and tells
    // whether the server granted it. False for a null request (libpulse refused to
    // send it), a lost connection or no answer in time.
    bool finish(const MainloopLock& lock, pa_operation* operation);

private:
    PulseConnection() = default;

    // A one-shot timer on the loop that marks a wait as expired and wakes the waiters.
    struct Deadline {
        pa_threaded_mainloop* mainloop;
        bool expired;
    };
    pa_time_event* start_deadline(std::chrono::milliseconds timeout, Deadline* deadline);
    void cancel_deadline(pa_time_event* timer);
    static void expire_deadline(pa_mainloop_api* api, pa_time_event* timer, const struct timeval* at,
                                void* deadline);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Wakes the waiters of a stream's connection when the stream's state changes; the
// userdata is the connection's main loop.
void signal_on_stream_state(pa_stream* stream, void* mainloop);

template <class Predicate>
bool PulseConnection::wait_until(const MainloopLock&, Predicate done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    Deadline deadline{mainloop_, false};
    pa_time_event* timer = start_deadline(timeout, &deadline);
    if (!timer) return false;
    while (!done() && !deadline.expired) pa_threaded_mainloop_wait(mainloop_);
    cancel_deadline(timer);
    return done();
}

}  // namespace kelvane::platform::pulse
