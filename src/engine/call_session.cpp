#include "call_session.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "captured_block_queue.h"
#include "level_accumulator.h"
#include "process_forks.h"

namespace kelvane {

namespace {

// How often the microphone's stream hands its recording over, where the platform lets
// it ask: 100 ms rather than the 30 ms a single recording asks a sound server for, so
// that its capture thread wakes a third as often. Each wake costs about 50 to 90 us
// on PipeWire, whatever it brings (bench/call_cpu_bench.py; per thread, 1 s blocks:
// 1.5 ms of CPU a second at 60 ms, 0.5 to 0.8 ms at 100 ms, against 2 to 3 ms for the
// system side alone). Its sound reaches a reader up to 70 ms later. The system side
// keeps 30 ms: with 60 ms fragments on PipeWire its capture times misled the timeline
// into steering a one-clock microphone by 40 ms.
constexpr std::chrono::milliseconds microphone_delivery_period{100};

// A side's status as the call tells it: the microphone's message says whose it is.
SessionStatus told_of(CallSide side, SessionStatus status) {
    if (side == CallSide::microphone && !status.message.empty()) status.message = "Microphone: " + status.message;
    return status;
}

}  // namespace

class CallSession::Impl {
public:
    explicit Impl(CallSettings settings);
    ~Impl() { stop(); }

    void start();
    void stop();
    bool read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames) {
        return queue_.take_all(samples, std::chrono::steady_clock::now() + timeout, min_frames);
    }
    bool finished() const { return queue_.finished(); }
    SessionStatus status() const;
    std::vector<SideGap> gaps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeline_ ? timeline_->gaps() : std::vector<SideGap>();
    }
    std::optional<double> start_time() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeline_ ? timeline_->start_time() : std::nullopt;
    }
    std::uint64_t frames_dropped() const { return queue_.frames_dropped(); }
    std::uint64_t frames_captured() const { return frames_captured_.load(); }
    std::int32_t sample_rate() const { return sides_[0]->sample_rate(); }
    std::int32_t system_channels() const { return sides_[0]->channels(); }
    std::int32_t microphone_channels() const { return sides_[1]->channels(); }
    std::int32_t microphone_sample_rate() const { return sides_[1]->sample_rate(); }
    SessionLevels take_levels() {
        std::lock_guard<std::mutex> lock(mutex_);
        LevelAccumulator both = side_levels_[0];
        both.add(side_levels_[1]);
        side_levels_[0] = side_levels_[1] = LevelAccumulator();
        return both.take(system_channels() + microphone_channels());
    }
    std::pair<SessionLevels, SessionLevels> take_side_levels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {side_levels_[0].take(system_channels()), side_levels_[1].take(microphone_channels())};
    }
    std::optional<std::uint32_t> application_streams() const { return sides_[0]->application_streams(); }
    double measured_drift_ppm() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeline_ ? timeline_->measured_drift_ppm() : 0.0;
    }

    // From a side's capture thread.
    void receive(CallSide side, const float* samples, std::size_t frames, double first_frame_time, bool follows_gap);
    void side_ended(CallSide side);

private:
    // Blocks a side delivered while the call starts, held until they can be handed to the
    // timeline in the order they were captured (see hand_on_early).
    struct EarlyBlock {
        std::vector<float> samples;
        std::size_t frames;
        double first_frame_time;
        bool follows_gap;
    };

    CaptureSession& session_of(CallSide side) { return *sides_[static_cast<int>(side)]; }
    // The first failure is the call's; both sides are then asked to end. Under mutex_.
    void fail(const SessionStatus& status);
    // A start that failed: both sides are stopped, the call ends failed and `status` is
    // thrown. Called without mutex_.
    [[noreturn]] void end_failed_start(const SessionStatus& status);
    // Hands the held early blocks to the timeline. Under mutex_.
    void hand_on_early(bool all);
    double held_seconds(CallSide side) const;
    // Hands on what the timeline has ready. Under mutex_.
    void emit_ready();
    void emit(std::size_t frames);
    // Once both sides have ended (or never started): the rest, the file made whole, the
    // reader's queue closed. Under mutex_; idempotent.
    void finish();

    const CallSettings settings_;
    std::unique_ptr<CaptureSession> sides_[2];
    std::mutex stop_mutex_;  // one start or stop at a time

    mutable std::mutex mutex_;  // guards all below
    std::unique_ptr<CallTimeline> timeline_;  // once both sides are open
    std::deque<EarlyBlock> early_[2];
    bool starting_ = true;  // blocks are held in early_ and handed on by hand_on_early
    // Per side, the frames it delivered since the other side last did (counted once both
    // are open): beyond the allowed lag, the other side is taken as away.
    std::uint64_t frames_alone_[2] = {0, 0};
    bool ended_[2] = {false, false};
    bool started_ = false;
    bool stopped_ = false;
    bool finished_ = false;
    bool writing_ = false;
    std::optional<SessionStatus> failure_;
    std::vector<float> block_;  // the timeline's frames being handed on
    LevelAccumulator side_levels_[2];
    std::chrono::steady_clock::time_point last_system_block_;
    // Longer than the system side's packets are apart.
    const std::chrono::milliseconds system_silence_{100};

    CapturedBlockQueue queue_;
    std::atomic<std::uint64_t> frames_captured_{0};
};

namespace {

class SideReceiver final : public TimedBlockReceiver {
public:
    SideReceiver(CallSession::Impl* call, CallSide side) : call_(call), side_(side) {}
    void receive(const float* samples, std::size_t frames, double first_frame_time, bool follows_gap) override {
        call_->receive(side_, samples, frames, first_frame_time, follows_gap);
    }
    void end() override { call_->side_ended(side_); }

private:
    CallSession::Impl* const call_;
    const CallSide side_;
};

}  // namespace

CallSession::Impl::Impl(CallSettings settings) : settings_(std::move(settings)) {
    for (CallSide side : {CallSide::system, CallSide::microphone}) {
        SessionSettings side_settings;
        side_settings.source = side == CallSide::system ? settings_.system : settings_.microphone;
        side_settings.receiver = std::make_shared<SideReceiver>(this, side);
        side_settings.keep_blocks = false;
        side_settings.reconnect_timeout = settings_.reconnect_timeout;
        side_settings.stall_timeout = settings_.stall_timeout;
        side_settings.retry_interval = settings_.retry_interval;
        if (side == CallSide::microphone) side_settings.delivery_period = microphone_delivery_period;
        sides_[static_cast<int>(side)] = std::make_unique<CaptureSession>(side_settings);
    }
}

void CallSession::Impl::start() {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || stopped_) throw std::runtime_error("Already started");
        started_ = true;
    }
    for (CallSide side : {CallSide::system, CallSide::microphone}) {
        try {
            session_of(side).start();
        } catch (const CaptureFailure& failure) {
            end_failed_start(told_of(side, failure.status()));
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const SideFormat system{sides_[0]->sample_rate(), sides_[0]->channels()};
    const SideFormat microphone{sides_[1]->sample_rate(), sides_[1]->channels()};
    timeline_ = std::make_unique<CallTimeline>(system, microphone, settings_.timeline);
    const double max_frames = std::max(settings_.max_queue_seconds, 0.0) * system.sample_rate;
    constexpr double unbounded = 1e18;  // beyond any recording: what infinity is
    queue_.configure(static_cast<std::size_t>(timeline_->channels()),
                     static_cast<std::uint64_t>(std::min(max_frames, unbounded)));
    if (settings_.writer && !failure_) {
        try {
            settings_.writer->begin(system.sample_rate, timeline_->channels());
            writing_ = true;
        } catch (const std::exception& error) {
            SessionStatus status{SessionState::failed, "file-failed", std::nullopt, error.what()};
            fail(status);
        }
    }
    hand_on_early(false);
    emit_ready();
    if (failure_) {
        const SessionStatus status = *failure_;
        lock.unlock();
        end_failed_start(status);
    }
}

void CallSession::Impl::end_failed_start(const SessionStatus& status) {
    // Without mutex_: the sides' threads take it on their way out.
    sides_[0]->stop();
    sides_[1]->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    fail(status);
    finish();
    throw CaptureFailure(status);
}

void CallSession::Impl::stop() {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    // Each side's thread hands in its last blocks and its end on its way out.
    sides_[0]->stop();
    sides_[1]->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    finish();
}

SessionStatus CallSession::Impl::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return *failure_;
    SessionStatus status;
    if (!started_) {
        status.state = stopped_ ? SessionState::stopped : SessionState::idle;
    } else if (stopped_ || finished_) {
        status.state = SessionState::stopped;
    } else {
        status.state = SessionState::running;
        for (CallSide side : {CallSide::system, CallSide::microphone}) {
            const SessionStatus side_status = sides_[static_cast<int>(side)]->status();
            if (side_status.state == SessionState::reconnecting) return told_of(side, side_status);
        }
    }
    return status;
}

void CallSession::Impl::receive(CallSide side, const float* samples, std::size_t frames, double first_frame_time,
                                bool follows_gap) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_) {
        const int index = static_cast<int>(side);
        const std::size_t channels = static_cast<std::size_t>(session_of(side).channels());
        early_[index].push_back(
            EarlyBlock{std::vector<float>(samples, samples + frames * channels), frames, first_frame_time, follows_gap});
        if (timeline_) {
            frames_alone_[index] += frames;
            frames_alone_[1 - index] = 0;
            hand_on_early(false);
            emit_ready();
        }
        return;
    }
    timeline_->add(side, samples, frames, first_frame_time, follows_gap);
    // The system side's blocks hand the timeline on, so that a reader is woken once a
    // system packet rather than once a packet of each side; the microphone's only while
    // the system side delivers nothing (it lags, or is away).
    const auto now = std::chrono::steady_clock::now();
    if (side == CallSide::system) last_system_block_ = now;
    if (side == CallSide::system || now - last_system_block_ > system_silence_) emit_ready();
}

void CallSession::Impl::side_ended(CallSide side) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_[static_cast<int>(side)] = true;
    const SessionStatus status = session_of(side).status();
    if (status.state == SessionState::failed) fail(told_of(side, status));
    // A side that ends alone (its failure) ends the other; the call's end waits for both.
    if (ended_[0] && ended_[1] && timeline_) finish();
}

void CallSession::Impl::fail(const SessionStatus& status) {
    if (!failure_) {
        failure_ = status;
        failure_->state = SessionState::failed;
    }
    for (const auto& side : sides_) side->request_stop();
}

// The timeline places the sides by what it has been given: a side given more than the
// allowed lag alone starts the timeline without the other, whose earlier frames then fall
// before frame 0 and are lost. So while the call starts (a side that takes long to open,
// a thread held up while both deliver), each held block is handed on only once the other
// side has delivered a block captured after it, or has delivered nothing for longer than
// the allowed lag (it is away; the timeline goes on without it). Once frame 0 is known
// and neither side holds much, the rest is handed on and blocks go straight through.
// `all`: everything held is handed on now (the call ends).
void CallSession::Impl::hand_on_early(bool all) {
    const double max_lag = settings_.timeline.max_lag_seconds;
    // Whether `side`'s next held block may go on while the other side holds none.
    const auto other_is_away = [&](int side) {
        return all || static_cast<double>(frames_alone_[side]) > max_lag * sides_[side]->sample_rate();
    };
    for (;;) {
        int side;
        if (!early_[0].empty() && !early_[1].empty()) {
            side = early_[1].front().first_frame_time < early_[0].front().first_frame_time ? 1 : 0;
        } else if (!early_[0].empty() && other_is_away(0)) {
            side = 0;
        } else if (!early_[1].empty() && other_is_away(1)) {
            side = 1;
        } else if (!all && timeline_->start_time() && held_seconds(CallSide::system) < max_lag / 2 &&
                   held_seconds(CallSide::microphone) < max_lag / 2) {
            all = true;
            continue;
        } else {
            break;
        }
        const EarlyBlock& block = early_[side].front();
        timeline_->add(static_cast<CallSide>(side), block.samples.data(), block.frames, block.first_frame_time,
                       block.follows_gap);
        early_[side].pop_front();
    }
    if (all) starting_ = false;
}

double CallSession::Impl::held_seconds(CallSide side) const {
    std::size_t frames = 0;
    for (const EarlyBlock& block : early_[static_cast<int>(side)]) frames += block.frames;
    return static_cast<double>(frames) / sides_[static_cast<int>(side)]->sample_rate();
}

void CallSession::Impl::emit_ready() {
    block_.clear();
    const std::size_t frames = timeline_->take(&block_);
    if (frames) emit(frames);
}

void CallSession::Impl::emit(std::size_t frames) {
    if (settings_.keep_blocks) queue_.push(block_.data(), frames);
    if (writing_ && !(failure_ && failure_->reason == "file-failed")) {
        try {
            settings_.writer->append(block_.data(), frames);
        } catch (const std::exception& error) {
            fail(SessionStatus{SessionState::failed, "file-failed", std::nullopt,
                               std::string("The recording could not be written: ") + error.what()});
        }
    }
    const std::size_t system = static_cast<std::size_t>(timeline_->system_channels());
    const std::size_t microphone = static_cast<std::size_t>(timeline_->microphone_channels());
    side_levels_[0].add_columns(block_.data(), frames, system + microphone, 0, system);
    side_levels_[1].add_columns(block_.data(), frames, system + microphone, system, microphone);
    frames_captured_.fetch_add(frames);
}

void CallSession::Impl::finish() {
    if (finished_) return;
    finished_ = true;
    if (timeline_) {
        hand_on_early(true);
        block_.clear();
        const std::size_t frames = timeline_->take_rest(&block_);
        if (frames) emit(frames);
    }
    if (writing_) {
        writing_ = false;
        try {
            settings_.writer->finish();
        } catch (const std::exception& error) {
            if (!failure_) {
                failure_ = SessionStatus{SessionState::failed, "file-failed", std::nullopt,
                                         std::string("The recording could not be written: ") + error.what()};
            }
        }
    }
    queue_.close();
}

CallSession::CallSession(CallSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))), fork_generation_(fork_generation()) {}

CallSession::~CallSession() {
    // The sides' capture threads are the parent's: stopping them would wait for ever.
    if (inherited()) static_cast<void>(impl_.release());
}

bool CallSession::inherited() const { return fork_generation_ != fork_generation(); }

void CallSession::refuse_if_inherited() const {
    if (inherited()) {
        throw std::runtime_error(
            "This capture session was made by the process this one was forked from, and records there: "
            "make a new session in this process");
    }
}

void CallSession::start() {
    refuse_if_inherited();
    impl_->start();
}
void CallSession::stop() {
    refuse_if_inherited();
    impl_->stop();
}
bool CallSession::read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames) {
    refuse_if_inherited();
    return impl_->read(samples, timeout, min_frames);
}
bool CallSession::finished() const {
    refuse_if_inherited();
    return impl_->finished();
}
SessionStatus CallSession::status() const {
    refuse_if_inherited();
    return impl_->status();
}
std::vector<SideGap> CallSession::gaps() const {
    refuse_if_inherited();
    return impl_->gaps();
}
std::optional<double> CallSession::start_time() const {
    refuse_if_inherited();
    return impl_->start_time();
}
std::uint64_t CallSession::frames_dropped() const { return impl_->frames_dropped(); }
std::uint64_t CallSession::frames_captured() const { return impl_->frames_captured(); }
std::int32_t CallSession::sample_rate() const { return impl_->sample_rate(); }
std::int32_t CallSession::channels() const { return impl_->system_channels() + impl_->microphone_channels(); }
std::int32_t CallSession::system_channels() const { return impl_->system_channels(); }
std::int32_t CallSession::microphone_channels() const { return impl_->microphone_channels(); }
std::int32_t CallSession::microphone_sample_rate() const { return impl_->microphone_sample_rate(); }
SessionLevels CallSession::take_levels() {
    refuse_if_inherited();
    return impl_->take_levels();
}
std::pair<SessionLevels, SessionLevels> CallSession::take_side_levels() {
    refuse_if_inherited();
    return impl_->take_side_levels();
}
std::optional<std::uint32_t> CallSession::application_streams() const {
    refuse_if_inherited();
    return impl_->application_streams();
}
double CallSession::measured_drift_ppm() const {
    refuse_if_inherited();
    return impl_->measured_drift_ppm();
}

}  // namespace kelvane
