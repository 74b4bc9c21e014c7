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
        follower.reset(new DefaultSinkFollower(stream, context));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!stream->connection().add_subscription_listener(
            lock, follower.get(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER))) {
        return nullptr;
    }
    DefaultSinkFollower* self = follower.get();
    stream->set_follow_listener([self] { self->check(); }, [self] { self->check_done(); });
    return follower;
}

DefaultSinkFollower::DefaultSinkFollower(std::shared_ptr<PulseStream> stream, pa_context* context)
    : stream_(std::move(stream)), context_(context) {}

DefaultSinkFollower::~DefaultSinkFollower() {
    MainloopLock lock(stream_->connection());
    stream_->connection().remove_subscription_listener(lock, this);
    stream_->set_follow_listener(nullptr, nullptr);
    if (request_) {
        pa_operation_cancel(request_);  // its callback will not run after this
        pa_operation_unref(request_);
    }
}

void DefaultSinkFollower::track(pa_operation* request) {
    request_ = request;
    if (!request_) give_up();  // libpulse sent nothing: the connection is failing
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

void DefaultSinkFollower::give_up() {
    // A recording whose source went away and that finds no sink to go on with has
    // failed, as a recording of a sink that goes does.
    if (stream_->awaiting_source()) {
        stream_->follow_failed();  // calls check_done
    } else {
        check_done();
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

void DefaultSinkFollower::on_server_info(pa_context*, const pa_server_info* info, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    follower.forget_request();
    if (!info || !info->default_sink_name || !*info->default_sink_name) return follower.give_up();
    follower.default_monitor_ = PA_INVALID_INDEX;
    follower.default_monitor_name_.clear();
    follower.track(pa_context_get_sink_info_by_name(follower.context_, info->default_sink_name,
                                                    &DefaultSinkFollower::on_default_sink, self));
}

// Called once per matching sink, then once more with eol set (negative on error).
void DefaultSinkFollower::on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    DefaultSinkFollower& follower = *as_follower(self);
    if (eol == 0) {
        if (info && info->monitor_source_name) {
            follower.default_monitor_ = info->monitor_source;
            follower.default_monitor_name_ = info->monitor_source_name;
        }
        return;
    }
    follower.forget_request();
    // A default sink that went meanwhile is followed by another event.
    if (follower.default_monitor_ == PA_INVALID_INDEX) return follower.give_up();
    if (follower.stream_->on_source(follower.default_monitor_)) return follower.check_done();
    // check_done once the new stream is in place, or has failed.
    follower.stream_->follow_source(follower.default_monitor_name_.c_str(), follower.default_monitor_);
}

}  // namespace kelvane::platform::pulse
