/*
 * Compares where the recorded stream sits with the server's default sink, as a chain of
 * asynchronous requests in which each answer's callback sends the next. It cannot wait for answers
 * as finish() does, because checks start inside loop callbacks, which must not iterate the loop.
 * Each path ends in check_done(), which starts one more check if another was asked for meanwhile.
 * request_ holds the one operation in flight, and this state is touched only under the
 * connection's lock.
 */
#include "pulse_default_sink_follower.h"

#include <new>

namespace kelvane::platform::pulse {

namespace {

DefaultSinkFollower* as_follower(void* self) { return static_cast<DefaultSinkFollower*>(self); }

}  // namespace

std::unique_ptr<DefaultSinkFollower> DefaultSinkFollower::follow(std::shared_ptr<PulseStream> stream) {
    MainloopLock lock(stream->connection());
    if (!stream->connection().ready(lock)) return nullptr;
    pa_context* context = stream->connection().context(lock);
    std::unique_ptr<DefaultSinkFollower> follower;
    try {
        follower.reset(new DefaultSinkFollower(stream, stream->handle(lock), context));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // On failure the follower is destroyed while the lock is still held; its destructor takes the
    // lock again, which the recursive mutex allows.
    if (!stream->connection().add_subscription_listener(
            lock, follower.get(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER))) {
        return nullptr;
    }
    pa_stream_set_moved_callback(stream->handle(lock), &DefaultSinkFollower::on_moved, follower.get());
    return follower;
}

DefaultSinkFollower::DefaultSinkFollower(std::shared_ptr<PulseStream> stream, pa_stream* stream_handle,
                                         pa_context* context)
    : stream_(std::move(stream)), stream_handle_(stream_handle), context_(context) {}

// Holding the lock keeps other threads from iterating the loop while the listener, the moved
// callback and the request are withdrawn, so none of them can reach a half-destroyed object.
DefaultSinkFollower::~DefaultSinkFollower() {
    MainloopLock lock(stream_->connection());
    stream_->connection().remove_subscription_listener(lock, this);
    pa_stream_set_moved_callback(stream_handle_, nullptr, nullptr);
    if (request_) {
        pa_operation_cancel(request_);  // its callback will not run after this
        pa_operation_unref(request_);
    }
}

// Takes over the reference to a request just sent. The previous one must already be released
// through forget_request(), or its reference would be lost here.
void DefaultSinkFollower::track(pa_operation* request) {
    request_ = request;
    if (!request_) check_done();  // libpulse sent nothing: the connection is failing
}

void DefaultSinkFollower::forget_request() {
    if (request_) pa_operation_unref(request_);
    request_ = nullptr;
}

// Calls during a running check collapse into one repeat: three events while a request is out just
// set check_again_ three times, and check_done() then starts a single new check.
void DefaultSinkFollower::check() {
    if (checking_) {
        check_again_ = true;
        return;
    }
    checking_ = true;
    track(pa_context_get_server_info(context_, &DefaultSinkFollower::on_server_info, this));
}

void DefaultSinkFollower::check_done() {
    // Cleared before check() is called, which would otherwise only set check_again_ and send
    // nothing.
    checking_ = false;
    if (check_again_) {
        check_again_ = false;
        check();
    }
}

void DefaultSinkFollower::on_server_event(pa_subscription_event_type_t event, std::uint32_t) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The default sink is part of the server's information; sinks that change (their
    // volume, their state) are of no interest, only those that go.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE)) {
        check();
    }
}

void DefaultSinkFollower::on_moved(pa_stream*, void* self) { as_follower(self)->check(); }

void DefaultSinkFollower::on_server_info(pa_context*, const pa_server_info* info, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    follower.forget_request();
    pa_stream* stream = follower.stream_handle_;
    // A null info means the request failed. The stream may also have ended since the check began,
    // and its device index can be read only while it is ready.
    if (!info || pa_stream_get_state(stream) != PA_STREAM_READY) return follower.check_done();
    if (info->default_sink_name && *info->default_sink_name) {
        // Reset so that an index from an earlier check is not taken for this answer when the
        // lookup yields no sink.
        follower.default_monitor_ = PA_INVALID_INDEX;
        follower.track(pa_context_get_sink_info_by_name(follower.context_, info->default_sink_name,
                                                        &DefaultSinkFollower::on_default_sink, self));
    } else {
        // No sink: where did the server put the stream?
        follower.source_is_monitor_ = true;
        // source_is_monitor_ starts as true, so a lookup that yields no source leaves the stream
        // running.
        follower.track(pa_context_get_source_info_by_index(follower.context_, pa_stream_get_device_index(stream),
                                                           &DefaultSinkFollower::on_current_source, self));
    }
}

// Called once per matching sink, then once more with eol set (negative on error).
void DefaultSinkFollower::on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    if (eol == 0) {
        if (info) follower.default_monitor_ = info->monitor_source;
        return;
    }
    // The same operation serves the entries and the closing call, so it is released only here.
    follower.forget_request();
    pa_stream* stream = follower.stream_handle_;
    // A default sink that went meanwhile is followed by another event.
    if (follower.default_monitor_ == PA_INVALID_INDEX || pa_stream_get_state(stream) != PA_STREAM_READY ||
        pa_stream_get_device_index(stream) == follower.default_monitor_) {
        return follower.check_done();
    }
    // With the stream on source 3 and the default monitor at 7, the move is sent; the moved
    // callback then asks for another check, which finds 7 on both sides and stops.
    follower.track(pa_context_move_source_output_by_index(follower.context_, pa_stream_get_index(stream),
                                                          follower.default_monitor_, &DefaultSinkFollower::on_move_done,
                                                          self));
}

void DefaultSinkFollower::on_current_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    if (eol == 0) {
        if (info) follower.source_is_monitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
        return;
    }
    follower.forget_request();
    pa_stream* stream = follower.stream_handle_;
    if (!follower.source_is_monitor_ && pa_stream_get_state(stream) == PA_STREAM_READY) {
        // The capture client then finds the stream gone, as when the sink goes.
        pa_stream_disconnect(stream);
    }
    follower.check_done();
}

void DefaultSinkFollower::on_move_done(pa_context*, int, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    follower.forget_request();
    // A refused move leaves the stream where it was; the next event tries again.
    follower.check_done();
}

}  // namespace kelvane::platform::pulse
