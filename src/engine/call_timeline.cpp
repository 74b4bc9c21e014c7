#include "call_timeline.h"

#include "varying_ratio_resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvane {

namespace {

// How long each side is listened to before it is placed: its first frame's time is
// taken from a fit over this much audio rather than from one jittery timestamp (with a
// few ms of jitter, one second puts it within a few tenths of a millisecond). Shorter
// when the allowed lag is short, so that waiting never makes a gap.
constexpr double kSettleSeconds = 1.0;
// A placed microphone's block captured this much later than its frame count says lost
// the time in between, whether or not its source said so (a source that gives nothing
// while nothing is played, a hole): far beyond any timestamp's jitter. The system
// side's frames are the timeline's: they are taken as continuous unless its source
// says it was reopened, so that a timestamp that jumps (a server's latency report gone
// wrong for a moment) never costs system audio.
constexpr double kUnannouncedGapSeconds = 0.25;
// The microphone's frames pass through untouched (equal rates) until its placement,
// averaged over kPassThroughAveraging seconds, is off by more than this, or by more
// than kWanderMargins times the timestamps' wander of both sides, whichever is more.
// The floor sits above what the settling leaves (a few tenths of a millisecond with a
// few ms of white timestamp jitter), so that a real drift is caught within seconds;
// timestamps that wander (a server's latency estimate that drifts by milliseconds
// over seconds) move the measured placement by their wander, so the threshold grows
// with it and two sides on one clock stay bit for bit.
constexpr double kPassThroughTolerance = 1.5e-3;
constexpr double kPassThroughAveraging = 20.0;
constexpr double kWanderMargins = 3.0;
// Two crystals differ by a few hundred ppm at most: times whose clocks seem further
// apart follow no clock (an input whose buffering still settles, a server's latency
// report that swings) and say nothing of a drift. While they do, the judgement starts
// again, and a microphone already resampled is steered by no more than this.
constexpr double kPlausibleDrift = 1000e-6;
// Times that settled leave the placement as far off as they moved (a constant offset,
// not a drift): from then on a drift is what moves the placement error away from
// where it stood over the first kSettledReferenceSeconds of judging.
constexpr double kSettledReferenceSeconds = 2.0;
// The placement error is only judged once both clock fits cover this much audio:
// before that their own noise is of the order of the tolerance.
constexpr double kJudgeSpanSeconds = 5.0;
// The phase correction: a placement error is steered out with a time constant of
// kSteeringSeconds, lengthened in proportion to the timestamps' wander beyond
// kSteadyWander up to kSlowestSteeringSeconds (so that the steering passes on only a
// small part of the wander), and the correction never changes the speed by more than
// kMaxCorrection (200 ppm is a third of a cent: inaudible, and it moves the placement
// by 0.2 ms per second).
constexpr double kSteeringSeconds = 10.0;
constexpr double kSlowestSteeringSeconds = 60.0;
constexpr double kSteadyWander = 0.3e-3;
constexpr double kMaxCorrection = 200e-6;

// The clock fit's prior on the slope: clocks within a few hundred ppm of nominal, with
// timestamps good to about a millisecond; it keeps the slope sane while the fit covers
// only a second or two.
constexpr double kPriorSlopeSpread = 300e-6;
constexpr double kPriorJitter = 1e-3;
constexpr double kPriorWeight = (kPriorJitter / kPriorSlopeSpread) * (kPriorJitter / kPriorSlopeSpread);

// The longest time constant of a clock fit: the fit's window grows with the audio it
// has seen (from the configured window up to this), so that timestamps that wander
// over seconds average out of the slope instead of reading as a drift of hundreds of
// ppm; real clocks' rates change far more slowly than this.
constexpr double kLongestClockWindow = 600.0;

// A straight line through (position, capture time) pairs of one side: position in
// seconds at the nominal rate, time in seconds of the steady clock. Least squares with
// exponentially decaying weights (time constant: the window, in seconds of position,
// growing with the span covered up to kLongestClockWindow),
// with the sums kept centred on the newest point so that hours of audio lose no
// precision; a point far off the line (a late timestamp) has its weight cut so that it
// moves the line no more than one a few typical deviations away would.
class ClockFit {
public:
    explicit ClockFit(double window_seconds) : window_(window_seconds) {}

    void add(double position, double time) {
        if (points_ == 0) {
            origin_position_ = position;
            origin_time_ = time;
            first_position_ = position;
            weight_ = 1.0;
            sum_x_ = sum_y_ = sum_xx_ = sum_xy_ = 0.0;
            slope_ = prior_slope_;
            intercept_ = 0.0;
            points_ = 1;
            return;
        }
        const double dx = position - origin_position_;
        const double residual = time - (origin_time_ + intercept_ + slope_ * dx);
        const double magnitude = std::abs(residual);
        double weight = 1.0;
        const double limit = 4.0 * scale_;
        if (points_ >= kRobustAfter && magnitude > limit) weight = limit / magnitude;
        scale_ = std::max(kMinScale, scale_ + kScaleRate * (std::min(magnitude, limit) - scale_));
        // The wander: the largest magnitude of the residuals averaged over a second
        // (white jitter averages out of it, a slowly varying error does not), held and
        // let go of over kWanderMemory.
        const double clipped = std::clamp(residual, -limit, limit);
        smoothed_residual_ += std::min(1.0, dx / kWanderSmoothing) * (clipped - smoothed_residual_);
        wander_ *= std::exp(-dx / kWanderMemory);
        if (span() >= kWanderSmoothing) wander_ = std::max(wander_, std::abs(smoothed_residual_));

        const double decay = std::exp(-dx / std::clamp(span(), window_, kLongestClockWindow));
        weight_ *= decay;
        sum_x_ *= decay;
        sum_y_ *= decay;
        sum_xx_ *= decay;
        sum_xy_ *= decay;
        prior_weight_ = std::max(kPriorWeight, prior_weight_ * decay);
        // Move the origin to the new point (which then sits at 0, 0).
        const double dy = time - origin_time_;
        sum_xy_ += -dx * sum_y_ - dy * sum_x_ + dx * dy * weight_;
        sum_xx_ += -2.0 * dx * sum_x_ + dx * dx * weight_;
        sum_x_ -= dx * weight_;
        sum_y_ -= dy * weight_;
        weight_ += weight;
        origin_position_ = position;
        origin_time_ = time;
        ++points_;

        const double mean_x = sum_x_ / weight_;
        const double mean_y = sum_y_ / weight_;
        const double spread = sum_xx_ - sum_x_ * mean_x;
        const double covariance = sum_xy_ - sum_x_ * mean_y;
        slope_ = (covariance + prior_weight_ * prior_slope_) / (spread + prior_weight_);
        intercept_ = mean_y - slope_ * mean_x;
    }

    // Forgets the points (the side was reopened: its times relate to its frames anew)
    // but keeps what they said of the clock's rate, as the prior of the next fit.
    void restart() {
        if (points_ > 1) {
            const double spread = sum_xx_ - sum_x_ * sum_x_ / weight_;
            prior_weight_ = std::max(kPriorWeight, spread + prior_weight_);
        }
        prior_slope_ = slope_;
        points_ = 0;
    }

    // Forgets the points and what they said of the clock's rate.
    void forget() { *this = ClockFit(window_); }

    // Renumbers the positions (the side's frames got their timeline numbers).
    void shift_positions(double by) {
        origin_position_ += by;
        first_position_ += by;
    }

    bool empty() const { return points_ == 0; }
    // Seconds of the steady clock per second of nominal-rate position.
    double slope() const { return slope_; }
    double span() const { return points_ == 0 ? 0.0 : origin_position_ - first_position_; }
    // How far the timestamps stray from the line when averaged over a second (seconds).
    double wander() const { return wander_; }
    double time_at(double position) const {
        return origin_time_ + intercept_ + slope_ * (position - origin_position_);
    }
    double position_at(double time) const {
        return origin_position_ + (time - origin_time_ - intercept_) / slope_;
    }

private:
    static constexpr std::uint64_t kRobustAfter = 8;
    static constexpr double kMinScale = 20e-6;
    static constexpr double kScaleRate = 0.01;
    static constexpr double kWanderSmoothing = 1.0;
    static constexpr double kWanderMemory = 60.0;

    double window_;
    double weight_ = 0.0;
    double sum_x_ = 0.0, sum_y_ = 0.0, sum_xx_ = 0.0, sum_xy_ = 0.0;
    double origin_position_ = 0.0, origin_time_ = 0.0;
    double first_position_ = 0.0;
    double slope_ = 1.0, intercept_ = 0.0;
    double prior_slope_ = 1.0;
    double prior_weight_ = kPriorWeight;
    double scale_ = kPriorJitter;  // mean absolute residual
    double smoothed_residual_ = 0.0;
    double wander_ = 0.0;
    std::uint64_t points_ = 0;
};

// One side's frames held for the output, from timeline frame start() on.
class TrackBuffer {
public:
    explicit TrackBuffer(std::size_t channels) : channels_(channels) {}

    std::int64_t start() const { return start_; }
    std::int64_t end() const { return start_ + static_cast<std::int64_t>(held_frames()); }
    std::size_t held_frames() const { return (samples_.size() - head_) / channels_; }
    const float* held() const { return samples_.data() + head_; }

    // Puts `frames` frames at timeline frames at, at+1, ...: silence fills up to `at`,
    // and frames for positions before end() (already held or already taken) are
    // dropped. Returns the frames dropped.
    std::uint64_t write(const float* samples, std::size_t frames, std::int64_t at) {
        std::size_t skip = 0;
        if (at < end()) {
            skip = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(frames), end() - at));
            at += static_cast<std::int64_t>(skip);
        }
        if (at > end()) samples_.resize(samples_.size() + static_cast<std::size_t>(at - end()) * channels_, 0.0f);
        samples_.insert(samples_.end(), samples + skip * channels_, samples + frames * channels_);
        return skip;
    }

    // Lets go of the next `frames` timeline frames, held or not.
    void consume(std::size_t frames) {
        const std::size_t held = std::min(frames, held_frames());
        head_ += held * channels_;
        start_ += static_cast<std::int64_t>(frames);
        if (head_ == samples_.size()) {
            samples_.clear();
            head_ = 0;
        } else if (head_ >= kCompactAt && head_ * 2 >= samples_.size()) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

private:
    static constexpr std::size_t kCompactAt = 1 << 16;
    std::size_t channels_;
    std::int64_t start_ = 0;
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

}  // namespace

class CallTimeline::Impl {
public:
    struct Side {
        Side(SideFormat side_format, double window)
            : format(side_format), channels(static_cast<std::size_t>(side_format.channels)), fit(window), track(channels) {}
        SideFormat format;
        std::size_t channels;
        ClockFit fit;
        TrackBuffer track;
        bool started = false;
        bool placed = false;
        // Once placed and then reopened: where its frames stopped (the gap runs from
        // there to where the reopened source is placed).
        std::optional<std::int64_t> resumes_after;
        // Frames since the side (re)started: the microphone's numbering, and how much of
        // an unplaced side is in.
        std::uint64_t frames_in = 0;
        std::vector<float> pending;   // frames held until the side is placed
        std::uint64_t dropped = 0;
    };

    Impl(SideFormat system_format, SideFormat microphone_format, CallTimelineSettings timeline_settings)
        : settings(timeline_settings),
          system(system_format, timeline_settings.clock_window_seconds),
          microphone(microphone_format, timeline_settings.clock_window_seconds),
          system_before_reopening(timeline_settings.clock_window_seconds),
          pass_through(system_format.sample_rate == microphone_format.sample_rate),
          settle_seconds(std::min(kSettleSeconds, timeline_settings.max_lag_seconds / 2.0)) {
        if (system_format.sample_rate <= 0 || microphone_format.sample_rate <= 0 || system_format.channels <= 0 ||
            microphone_format.channels <= 0)
            throw std::invalid_argument("call timeline: sample rates and channel counts must be positive");
        if (settings.max_lag_seconds <= 0.0 || settings.clock_window_seconds <= 0.0)
            throw std::invalid_argument("call timeline: max_lag_seconds and clock_window_seconds must be positive");
        new_resampler();
    }

    double system_rate() const { return system.format.sample_rate; }
    double microphone_rate() const { return microphone.format.sample_rate; }
    Side& side_of(CallSide which) { return which == CallSide::system ? system : microphone; }

    void new_resampler() {
        resampler = std::make_unique<VaryingRatioResampler>(microphone.format.sample_rate, system.format.sample_rate,
                                                            microphone.channels);
    }

    // The system's clock as the timeline knows it: its fit while it is placed, the fit
    // it had before it was reopened while the reopened source settles; null before the
    // system was ever placed.
    const ClockFit* system_clock() const {
        if (system.placed) return &system.fit;
        if (system.resumes_after) return &system_before_reopening;
        return nullptr;
    }

    // The timeline frame (fractional) whose capture time is `time`: by the system's
    // clock, or by the nominal rate from frame 0's time before the system is placed.
    double timeline_frame_at(double time) const {
        if (const ClockFit* clock = system_clock()) return clock->position_at(time) * system_rate();
        return (time - *origin_time) * system_rate();
    }

    void add(CallSide which, const float* samples, std::size_t frames, double time, bool follows_gap) {
        Side& side = side_of(which);
        if (side.placed && !follows_gap && which == CallSide::microphone && !side.fit.empty()) {
            follows_gap = time - expected_time(which) > kUnannouncedGapSeconds;
        }
        if (follows_gap && side.started) {
            if (side.placed) leave_placement(which);
            // Its times relate to its frames anew: it settles and is placed again like a
            // side that starts (what it held unplaced is lost with the rest).
            side.fit.restart();
            side.pending.clear();
            side.frames_in = 0;
        }
        side.started = true;
        if (side.placed) {
            if (which == CallSide::system)
                add_system(samples, frames, time);
            else
                add_microphone(samples, frames, time);
        } else {
            side.fit.add(static_cast<double>(side.frames_in) / side.format.sample_rate, time);
            side.pending.insert(side.pending.end(), samples, samples + frames * side.channels);
            side.frames_in += frames;
            place_what_can_be_placed();
        }
    }

    // When a placed side's next frame should have been captured, by its clock.
    double expected_time(CallSide which) const {
        if (which == CallSide::system) return system.fit.time_at(static_cast<double>(system_next) / system_rate());
        return microphone.fit.time_at(static_cast<double>(microphone.frames_in) / microphone_rate());
    }

    // A placed side lost time: what it gave so far stays where it is.
    void leave_placement(CallSide which) {
        Side& side = side_of(which);
        if (which == CallSide::system) {
            system_before_reopening = system.fit;
            side.resumes_after = system_next;
        } else {
            flush_microphone();
            side.resumes_after = microphone_next;
        }
        side.placed = false;
    }

    void add_system(const float* samples, std::size_t frames, double time) {
        system.fit.add(static_cast<double>(system_next) / system_rate(), time);
        system.dropped += system.track.write(samples, frames, system_next);
        system_next += static_cast<std::int64_t>(frames);
    }

    void add_microphone(const float* samples, std::size_t frames, double time) {
        microphone.fit.add(static_cast<double>(microphone.frames_in) / microphone_rate(), time);
        steer(static_cast<double>(frames) / microphone_rate());
        push_microphone(samples, frames);
    }

    void push_microphone(const float* samples, std::size_t frames) {
        scratch.clear();
        resampler->push(samples, frames, &scratch);
        write_microphone_output();
        microphone.frames_in += frames;
    }

    void write_microphone_output() {
        const std::size_t produced = scratch.size() / microphone.channels;
        microphone.dropped += microphone.track.write(scratch.data(), produced, microphone_next);
        microphone_next += static_cast<std::int64_t>(produced);
    }

    // The rest of the microphone's frames held in the resampler (each output frame
    // needs some input after its position): pushes silence after them and keeps only
    // the output frames whose positions lie within the frames pushed.
    void flush_microphone() {
        const double pushed = static_cast<double>(resampler->frames_pushed());
        const double position = resampler->next_position();
        if (position >= pushed) return;
        const double step = microphone_rate() / system_rate() / resampler->speed();
        const auto wanted = static_cast<std::size_t>(std::ceil((pushed - position) / step));
        const std::vector<float> silence((resampler->lookahead() + 2) * microphone.channels, 0.0f);
        scratch.clear();
        while (scratch.size() < wanted * microphone.channels)
            resampler->push(silence.data(), resampler->lookahead() + 2, &scratch);
        scratch.resize(wanted * microphone.channels);
        write_microphone_output();
    }

    // Where the microphone's next output frame lands against where its capture time
    // says (seconds, positive: late), and the speed that holds it there; `seconds`: the
    // audio since the last call.
    void steer(double seconds) {
        const ClockFit* clock = system_clock();
        if (!clock || clock->empty() || microphone.fit.empty()) return;
        const double next_frame = static_cast<double>(microphone_next);
        const double wanted_position =
            microphone.fit.position_at(clock->time_at(next_frame / system_rate())) * microphone_rate();
        placement_error = (wanted_position - resampler->next_position()) / microphone_rate();
        if (pass_through) {
            if (system.fit.span() < kJudgeSpanSeconds || microphone.fit.span() < kJudgeSpanSeconds) return;
            if (std::abs(microphone.fit.slope() / clock->slope() - 1.0) > kPlausibleDrift) {
                // What its times said so far is no measure of its clock: measured anew
                // from here.
                microphone.fit.forget();
                judged_seconds = 0.0;
                settled_placement_error.reset();
                times_settled = true;
                return;
            }
            // A running mean at first, then a low-pass over kPassThroughAveraging.
            judged_seconds += seconds;
            if (judged_seconds > 0.0)
                averaged_placement_error += std::min(1.0, seconds / std::min(judged_seconds, kPassThroughAveraging)) *
                                            (placement_error - averaged_placement_error);
            double reference = 0.0;
            if (times_settled) {
                if (!settled_placement_error) {
                    if (judged_seconds < kSettledReferenceSeconds) return;
                    settled_placement_error = averaged_placement_error;
                }
                reference = *settled_placement_error;
            }
            const double tolerance = std::max(kPassThroughTolerance, kWanderMargins * wander());
            if (std::abs(averaged_placement_error - reference) <= tolerance) return;
            pass_through = false;
        }
        resampler->set_speed(steered_speed());
    }

    double steered_speed() const {
        const ClockFit* clock = system_clock();
        const double drift = std::clamp(microphone.fit.slope() / (clock ? clock->slope() : 1.0), 1.0 - kPlausibleDrift,
                                        1.0 + kPlausibleDrift);
        const double steering_seconds =
            std::clamp(kSteeringSeconds * wander() / kSteadyWander, kSteeringSeconds, kSlowestSteeringSeconds);
        const double correction = std::clamp(placement_error / steering_seconds, -kMaxCorrection, kMaxCorrection);
        return drift * (1.0 - correction);
    }

    // The timestamps' wander of both sides together (seconds).
    double wander() const {
        const ClockFit* clock = system_clock();
        return std::hypot(clock ? clock->wander() : 0.0, microphone.fit.wander());
    }

    bool ready_to_place(const Side& side) const {
        return side.started && static_cast<double>(side.frames_in) >= settle_seconds * side.format.sample_rate;
    }

    void place_what_can_be_placed() {
        if (!origin_time) {
            if (ready_to_place(system) && ready_to_place(microphone)) {
                origin_time = std::min(system.fit.time_at(0.0), microphone.fit.time_at(0.0));
            } else {
                // One side alone for longer than the allowed lag: the timeline goes on
                // from it.
                for (Side* side : {&system, &microphone}) {
                    if (side->started &&
                        static_cast<double>(side->frames_in) > settings.max_lag_seconds * side->format.sample_rate) {
                        origin_time = side->fit.time_at(0.0);
                        break;
                    }
                }
            }
            if (!origin_time) return;
        }
        if (!system.placed && ready_to_place(system)) place_system();
        if (!microphone.placed && ready_to_place(microphone)) place_microphone();
    }

    void place_system() {
        auto at = static_cast<std::int64_t>(std::llround(timeline_frame_at(system.fit.time_at(0.0))));
        // A reopened side goes on after what it gave, never over it.
        if (system.resumes_after) at = std::max(at, *system.resumes_after);
        system.fit.shift_positions(static_cast<double>(at) / system_rate());
        system.placed = true;
        system_next = at;
        note_placement(CallSide::system, at);
        system.dropped += system.track.write(system.pending.data(), system.frames_in, at);
        system_next += static_cast<std::int64_t>(system.frames_in);
        release(system.pending);
    }

    void place_microphone() {
        auto at = static_cast<std::int64_t>(std::llround(timeline_frame_at(microphone.fit.time_at(0.0))));
        if (microphone.resumes_after) at = std::max(at, *microphone.resumes_after);
        microphone.placed = true;
        microphone_next = at;
        note_placement(CallSide::microphone, at);
        std::vector<float> pending;
        pending.swap(microphone.pending);
        const std::size_t frames = microphone.frames_in;
        microphone.frames_in = 0;
        if (microphone.resumes_after) new_resampler();
        steer(0.0);
        if (!pass_through) resampler->set_speed(steered_speed());
        push_microphone(pending.data(), frames);
    }

    // The gaps a placement makes: from where a reopened side stopped to where it goes
    // on, and where the output has already gone on without the side (its frames there
    // are dropped as they are written).
    void note_placement(CallSide which, std::int64_t at) {
        Side& side = side_of(which);
        if (side.resumes_after) record_gap(which, *side.resumes_after, at);
        const auto taken = static_cast<std::int64_t>(frames_taken);
        if (at < taken) record_gap(which, std::max<std::int64_t>(at, 0), taken);
    }

    static void release(std::vector<float>& samples) { std::vector<float>().swap(samples); }

    void record_gap(CallSide which, std::int64_t start, std::int64_t end) {
        if (end <= start) return;
        for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
            if (it->side != which) continue;
            const auto last_end = static_cast<std::int64_t>(it->start_frame + it->frames);
            if (start <= last_end && end >= static_cast<std::int64_t>(it->start_frame)) {
                const auto merged_start = std::min<std::int64_t>(start, static_cast<std::int64_t>(it->start_frame));
                const auto merged_end = std::max(end, last_end);
                it->start_frame = static_cast<std::uint64_t>(merged_start);
                it->frames = static_cast<std::uint64_t>(merged_end - merged_start);
                return;
            }
            break;
        }
        gaps.push_back({which, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start)});
    }

    std::size_t take(std::vector<float>* output) {
        if (!origin_time) return 0;
        const auto taken = static_cast<std::int64_t>(frames_taken);
        std::int64_t end = taken;
        if (system.placed && microphone.placed) end = std::min(system.track.end(), microphone.track.end());
        std::int64_t lead = taken;
        for (const Side* side : {&system, &microphone})
            if (side->placed) lead = std::max(lead, side->track.end());
        const auto max_lag = static_cast<std::int64_t>(std::llround(settings.max_lag_seconds * system_rate()));
        end = std::max(end, lead - max_lag);
        return emit(end, true, output);
    }

    std::size_t take_rest(std::vector<float>* output) {
        if (!origin_time) {
            if (!system.started && !microphone.started) return 0;
            const Side& first = system.started ? system : microphone;
            double start = first.fit.time_at(0.0);
            if (system.started && microphone.started) start = std::min(start, microphone.fit.time_at(0.0));
            origin_time = start;
        }
        if (system.started && !system.placed) place_system();
        if (microphone.started && !microphone.placed) place_microphone();
        if (microphone.placed) flush_microphone();
        std::int64_t end = static_cast<std::int64_t>(frames_taken);
        for (const Side* side : {&system, &microphone})
            if (side->placed) end = std::max(end, side->track.end());
        return emit(end, false, output);
    }

    // Appends timeline frames up to `end`: each side's held frames, silence where a side
    // has none (a gap of that side if `lagging_is_gap` and the side is placed).
    std::size_t emit(std::int64_t end, bool lagging_is_gap, std::vector<float>* output) {
        const auto taken = static_cast<std::int64_t>(frames_taken);
        if (end <= taken) return 0;
        const auto frames = static_cast<std::size_t>(end - taken);
        const std::size_t system_channels = system.channels;
        const std::size_t all_channels = system_channels + microphone.channels;
        const std::size_t first = output->size();
        output->resize(first + frames * all_channels, 0.0f);
        float* out = output->data() + first;
        copy_track(system, frames, 0, all_channels, out);
        copy_track(microphone, frames, system_channels, all_channels, out);
        for (CallSide which : {CallSide::system, CallSide::microphone}) {
            Side& side = side_of(which);
            const std::size_t held = std::min(frames, side.track.held_frames());
            if (lagging_is_gap && side.placed && held < frames)
                record_gap(which, taken + static_cast<std::int64_t>(held), end);
            side.track.consume(frames);
        }
        frames_taken += frames;
        return frames;
    }

    static void copy_track(const Side& side, std::size_t frames, std::size_t first_channel, std::size_t stride,
                           float* out) {
        const std::size_t held = std::min(frames, side.track.held_frames());
        const float* in = side.track.held();
        out += first_channel;
        // Spelled out for the usual channel counts: a copy of a count known only at run
        // time is a library call per frame.
        switch (side.channels) {
            case 1:
                for (std::size_t frame = 0; frame < held; ++frame) out[frame * stride] = in[frame];
                break;
            case 2:
                for (std::size_t frame = 0; frame < held; ++frame) {
                    out[frame * stride] = in[frame * 2];
                    out[frame * stride + 1] = in[frame * 2 + 1];
                }
                break;
            default:
                for (std::size_t frame = 0; frame < held; ++frame)
                    for (std::size_t channel = 0; channel < side.channels; ++channel)
                        out[frame * stride + channel] = in[frame * side.channels + channel];
        }
    }

    CallTimelineSettings settings;
    Side system;
    Side microphone;
    ClockFit system_before_reopening;
    std::unique_ptr<VaryingRatioResampler> resampler;
    bool pass_through;
    double settle_seconds;
    std::optional<double> origin_time;
    std::int64_t system_next = 0;      // timeline frame of the system's next frame
    std::int64_t microphone_next = 0;  // timeline frame of the resampler's next output
    double placement_error = 0.0;
    double averaged_placement_error = 0.0;  // while passing through
    double judged_seconds = 0.0;
    bool times_settled = false;  // the microphone's times seemed to follow no clock for a while
    std::optional<double> settled_placement_error;  // the reference once they settled
    std::uint64_t frames_taken = 0;
    std::vector<SideGap> gaps;
    std::vector<float> scratch;
};

CallTimeline::CallTimeline(SideFormat system, SideFormat microphone, CallTimelineSettings settings)
    : impl_(std::make_unique<Impl>(system, microphone, settings)) {}

CallTimeline::~CallTimeline() = default;

void CallTimeline::add(CallSide side, const float* samples, std::size_t frames, double first_frame_time,
                       bool follows_gap) {
    if (frames == 0) return;
    impl_->add(side, samples, frames, first_frame_time, follows_gap);
}

std::size_t CallTimeline::take(std::vector<float>* output) { return impl_->take(output); }
std::size_t CallTimeline::take_rest(std::vector<float>* output) { return impl_->take_rest(output); }

std::int32_t CallTimeline::sample_rate() const { return impl_->system.format.sample_rate; }
std::int32_t CallTimeline::channels() const {
    return impl_->system.format.channels + impl_->microphone.format.channels;
}
std::int32_t CallTimeline::system_channels() const { return impl_->system.format.channels; }
std::int32_t CallTimeline::microphone_channels() const { return impl_->microphone.format.channels; }
std::optional<double> CallTimeline::start_time() const { return impl_->origin_time; }
std::vector<SideGap> CallTimeline::gaps() const { return impl_->gaps; }
std::uint64_t CallTimeline::frames_taken() const { return impl_->frames_taken; }
std::uint64_t CallTimeline::frames_dropped(CallSide side) const {
    return side == CallSide::system ? impl_->system.dropped : impl_->microphone.dropped;
}
bool CallTimeline::microphone_passes_through() const { return impl_->pass_through; }

double CallTimeline::measured_drift_ppm() const {
    const Impl& impl = *impl_;
    if (impl.system.fit.empty() || impl.microphone.fit.empty()) return 0.0;
    return (impl.system.fit.slope() / impl.microphone.fit.slope() - 1.0) * 1e6;
}

double CallTimeline::placement_error_seconds() const { return impl_->placement_error; }

}  // namespace kelvane
