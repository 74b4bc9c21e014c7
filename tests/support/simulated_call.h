// Two capture sides of a call simulated for the call timeline: each side has its own
// clock (running some ppm off the steady clock), a first frame at a true time of its
// own, and a signal that is a function of the true capture time. Packets of 10 ms are
// handed to the timeline in the order a capture thread would get them (a little late,
// now and then in a burst), with the first frame's time as a sound server reports it
// (a few ms of jitter, now and then much too late, and if asked an error of its own
// that wanders slowly, as a server's latency estimate does); after every block the output is
// taken and given to a sink. Sides can lose stretches of audio (the next block follows
// a gap) or have their delivery held back (they lag).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "call_timeline.h"

namespace kelvane::simulated {

struct SideClock {
    std::int32_t rate = 16000;
    std::int32_t channels = 1;
    double ppm = 0.0;               // how much faster than the steady clock it runs
    double first_frame_time = 1.0;  // true steady-clock time of its frame 0

    double time_of(double frame) const { return first_frame_time + frame / (rate * (1.0 + ppm * 1e-6)); }
    double frame_at(double time) const { return (time - first_frame_time) * (rate * (1.0 + ppm * 1e-6)); }
};

// What happens to a side from true time `at` for `seconds`: its frames are lost (the
// block after follows a gap, its time reported `first_time_late` seconds late on top of
// the jitter), lost without the block after saying so (the source just gave nothing),
// or their delivery is held until the end of the stretch.
struct Disruption {
    enum Kind { lost, lost_unannounced, held } kind;
    double at;
    double seconds;
    double first_time_late = 0.0;
};

// The sample of `channel` at true capture time `time` (frame `frame` of the side).
using Signal = std::function<float(double time, std::int64_t frame, std::int32_t channel)>;

struct SideScript {
    SideClock clock;
    Signal signal;
    std::vector<Disruption> disruptions = {};
};

struct Jitter {
    double timestamp_seconds = 2e-3;      // reported times are off by up to this, either way
    double late_timestamp_chance = 1.0 / 300;  // and now and then 5 to 25 ms late
    double burst_chance = 1.0 / 400;      // a packet starts a burst: delivery held 150 ms
    // A slowly varying error of each side's times (its own, the sides' independent): a
    // random walk pulled back to 0, of this RMS and correlation time (seconds).
    double wander_seconds = 0.0;
    double wander_correlation_seconds = 10.0;
    // The microphone's times at first: they come later and later, by up to this much
    // (seconds) over its first `settling_duration` seconds, then stay that late (an
    // input whose buffering fills as it starts).
    double microphone_settling_seconds = 0.0;
    double settling_duration = 6.0;
};

// Called with each stretch of output: `frames` interleaved frames from timeline frame `first`.
using Sink = std::function<void(const float* samples, std::size_t frames, std::uint64_t first)>;

class Call {
public:
    Call(SideScript system, SideScript microphone, CallTimelineSettings settings = {}, Jitter jitter = {},
         std::uint32_t seed = 1)
        : timeline({system.clock.rate, system.clock.channels}, {microphone.clock.rate, microphone.clock.channels},
                   settings),
          jitter_(jitter),
          random_(seed),
          sides_{Side{std::move(system)}, Side{std::move(microphone)}} {
        for (Side& side : sides_) prepare_next(side);
    }

    // Runs until the true time `until`. `on_block` (if given) is called before each
    // block is handed in, with its delivery time.
    void run(double until, const Sink& sink, const std::function<void(double delivery)>& on_block = {}) {
        for (;;) {
            Side& side = sides_[0].delivery <= sides_[1].delivery ? sides_[0] : sides_[1];
            if (side.delivery >= until) break;
            if (on_block) on_block(side.delivery);
            const CallSide which = &side == &sides_[0] ? CallSide::system : CallSide::microphone;
            timeline.add(which, side.samples.data(), side.frames, side.reported_time, side.follows_gap);
            side.handed_in += side.frames;
            output_.clear();
            const std::size_t frames = timeline.take(&output_);
            if (frames > 0) sink(output_.data(), frames, timeline.frames_taken() - frames);
            prepare_next(side);
        }
    }

    // Both sides end: the rest of the output.
    void finish(const Sink& sink) {
        output_.clear();
        const std::size_t frames = timeline.take_rest(&output_);
        if (frames > 0) sink(output_.data(), frames, timeline.frames_taken() - frames);
    }

    // Frames each side has handed in so far.
    std::uint64_t frames_given(CallSide which) const { return sides_[static_cast<int>(which)].handed_in; }

    CallTimeline timeline;

private:
    struct Side {
        SideScript script;
        std::int64_t next_frame = 0;
        std::uint64_t handed_in = 0;
        bool follows_gap = false;
        double hold_until = 0.0;
        // The prepared block.
        std::vector<float> samples = {};
        std::size_t frames = 0;
        double reported_time = 0.0;
        double delivery = 0.0;
        double wander = 0.0;
    };

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }

    void prepare_next(Side& side) {
        const SideClock& clock = side.script.clock;
        const std::int64_t packet = clock.rate / 100;
        side.follows_gap = false;
        double late = 0.0;
        for (;;) {
            const double start = clock.time_of(static_cast<double>(side.next_frame));
            const auto lost = std::find_if(side.script.disruptions.begin(), side.script.disruptions.end(),
                                           [&](const Disruption& d) {
                                               return d.kind != Disruption::held && start >= d.at &&
                                                      start < d.at + d.seconds;
                                           });
            if (lost == side.script.disruptions.end()) break;
            side.next_frame += packet;
            side.follows_gap = lost->kind == Disruption::lost;
            late = lost->first_time_late;
        }
        side.frames = static_cast<std::size_t>(packet);
        side.samples.resize(side.frames * static_cast<std::size_t>(clock.channels));
        for (std::int64_t i = 0; i < packet; ++i) {
            const std::int64_t frame = side.next_frame + i;
            const double time = clock.time_of(static_cast<double>(frame));
            for (std::int32_t c = 0; c < clock.channels; ++c)
                side.samples[static_cast<std::size_t>(i * clock.channels + c)] = side.script.signal(time, frame, c);
        }
        const double start = clock.time_of(static_cast<double>(side.next_frame));
        if (jitter_.wander_seconds > 0.0) {
            const double keep = std::exp(-0.01 / jitter_.wander_correlation_seconds);
            side.wander = side.wander * keep + jitter_.wander_seconds * std::sqrt(1.0 - keep * keep) *
                                                   std::normal_distribution<double>()(random_);
        }
        side.reported_time =
            start + late + side.wander + uniform(-jitter_.timestamp_seconds, jitter_.timestamp_seconds);
        if (&side == &sides_[1] && jitter_.microphone_settling_seconds > 0.0)
            side.reported_time += jitter_.microphone_settling_seconds *
                                  std::min(1.0, (start - clock.first_frame_time) / jitter_.settling_duration);
        if (chance(jitter_.late_timestamp_chance)) side.reported_time += uniform(5e-3, 25e-3);
        double delivery = clock.time_of(static_cast<double>(side.next_frame + packet)) + uniform(0.0, 3e-3);
        for (const Disruption& d : side.script.disruptions)
            if (d.kind == Disruption::held && delivery >= d.at && delivery < d.at + d.seconds)
                delivery = d.at + d.seconds;
        if (delivery < side.hold_until)
            delivery = side.hold_until;
        else if (chance(jitter_.burst_chance))
            delivery = side.hold_until = delivery + 0.15;
        side.delivery = std::max(delivery, side.delivery);
        side.next_frame += packet;
    }

    Jitter jitter_;
    std::mt19937_64 random_;
    std::vector<float> output_;
    Side sides_[2];
};

}  // namespace kelvane::simulated
