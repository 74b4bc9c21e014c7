#include "pulse_connection.h"

namespace kelvane::platform::pulse {

namespace {

pa_threaded_mainloop* as_mainloop(void* userdata) { return static_cast<pa_threaded_mainloop*>(userdata); }

void signal_on_context_state(pa_context*, void* mainloop) { pa_threaded_mainloop_signal(as_mainloop(mainloop), 0); }

void signal_on_operation_state(pa_operation*, void* mainloop) {
    pa_threaded_mainloop_signal(as_mainloop(mainloop), 0);
}

}  // namespace

void signal_on_stream_state(pa_stream*, void* mainloop) { pa_threaded_mainloop_signal(as_mainloop(mainloop), 0); }

MainloopLock::MainloopLock(PulseConnection& connection) : mainloop_(connection.mainloop()) {
    pa_threaded_mainloop_lock(mainloop_);
}

MainloopLock::~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }

HRESULT PulseConnection::open(std::shared_ptr<PulseConnection>* result) {
    *result = nullptr;
    // Without the client library there is no way to any server.
    if (!load_libpulse()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Declared before the lock, so that on an early return the lock is released
    // before the destructor stops the loop.
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->mainloop_ = pa_threaded_mainloop_new();
    if (!connection->mainloop_) return E_OUTOFMEMORY;
    pa_threaded_mainloop_set_name(connection->mainloop_, "kelvane-pulse");
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0) return E_OUTOFMEMORY;

    MainloopLock lock(*connection);
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), "kelvane");
    if (!context) return E_OUTOFMEMORY;
    connection->context_ = context;
    pa_context_set_state_callback(context, &signal_on_context_state, connection->mainloop_);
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
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

bool PulseConnection::ready(const MainloopLock&) const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::finish(const MainloopLock& lock, pa_operation* operation) {
    if (!operation) return false;
    pa_operation_set_state_callback(operation, &signal_on_operation_state, mainloop_);
    bool settled = wait_until(
        lock, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
        server_answer_timeout);
    if (!settled) pa_operation_cancel(operation);  // its callback will not run after this
    bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return completed;
}

pa_time_event* PulseConnection::start_deadline(std::chrono::milliseconds timeout, Deadline* deadline) {
    pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
    return pa_context_rttime_new(context_, at, &expire_deadline, deadline);
}

void PulseConnection::cancel_deadline(pa_time_event* timer) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    api->time_free(timer);
}

void PulseConnection::expire_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->expired = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

}  // namespace kelvane::platform::pulse
