// The call timeline driven with simulated sides (tests/support/simulated_call.h): two
// clocks 300 ppm apart starting 37 ms apart, with jittery timestamps and bursty
// delivery. A click emitted at one instant on both sides lands at one timeline frame
// in both tracks; the resampled microphone keeps a tone clean; two sides on one clock
// pass through bit for bit; a side's lost time is silence on that side only, and a side
// that lags too far makes a gap instead of holding the output back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <cstdint>
#include <ostream>
#include <vector>

#include "call_timeline.h"
#include "simulated_call.h"

namespace kelvane {
namespace {

using simulated::Call;
using simulated::Disruption;
using simulated::SideClock;
using simulated::SideScript;

constexpr double kPi = 3.14159265358979323846;
constexpr double kStart = 100.0;  // true time of the earlier side's first frame
// The long run: an hour, or ten minutes under the sanitizers (which make it 20 times
// slower and need no hour to see what they look for).
#if KELVANE_SANITIZED
constexpr double kLongRunSeconds = 600.0;
#else
constexpr double kLongRunSeconds = 3600.0;
#endif

// A narrow pulse (well within 16 kHz audio's band) at each of `times`.
struct Clicks {
    std::vector<double> times;
    float operator()(double time) const {
        for (double at : times)
            if (std::abs(time - at) < 2e-3) return static_cast<float>(std::exp(-std::pow((time - at) / 0.25e-3, 2)));
        return 0.0f;
    }
};

// The peaks of the clicks in one column of the output, in timeline frames.
class ClickFinder {
public:
    void feed(float value, std::uint64_t frame) {
        if (value > 0.5f) {
            if (!inside_ || value > best_) best_ = value, best_frame_ = frame;
            inside_ = true;
            last_above_ = frame;
        } else if (inside_ && frame - last_above_ > 100) {
            peaks.push_back(best_frame_);
            inside_ = false;
        }
    }
    std::vector<std::uint64_t> peaks;

private:
    bool inside_ = false;
    float best_ = 0.0f;
    std::uint64_t best_frame_ = 0, last_above_ = 0;
};

// The clicks of both tracks (column 0: the system, the last column: the microphone).
struct ClickTracks {
    ClickFinder system, microphone;
    std::int32_t channels;
    void operator()(const float* samples, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            system.feed(samples[i * channels], first + i);
            microphone.feed(samples[i * channels + channels - 1], first + i);
        }
    }
};

// Every click in both tracks; each from timeline frame `from` on (once the steering has
// settled) in the microphone's track within `tolerance` seconds of its frame in the system's.
void expect_clicks_aligned(const ClickTracks& tracks, std::size_t clicks, std::int32_t rate, std::uint64_t from = 0,
                           double tolerance = 1e-3) {
    ASSERT_EQ(tracks.system.peaks.size(), clicks);
    ASSERT_EQ(tracks.microphone.peaks.size(), clicks);
    std::size_t checked = 0;
    for (std::size_t k = 0; k < clicks; ++k) {
        if (tracks.system.peaks[k] < from) continue;
        const double apart = (static_cast<double>(tracks.microphone.peaks[k]) -
                              static_cast<double>(tracks.system.peaks[k])) / rate;
        EXPECT_LE(std::abs(apart), tolerance) << "click " << k << " apart by " << apart * 1e3 << " ms";
        ++checked;
    }
    EXPECT_GE(checked, clicks / 2);
}

struct ClockCase {
    double microphone_ppm;          // against the system's clock
    double microphone_later_by;     // seconds (negative: the system starts later)
};

std::ostream& operator<<(std::ostream& out, const ClockCase& c) {
    return out << "microphone " << c.microphone_ppm << " ppm, starting " << c.microphone_later_by * 1e3
               << " ms after the system";
}

const ClockCase clock_cases[] = {{300.0, 0.037}, {300.0, -0.037}, {-300.0, 0.037}, {-300.0, -0.037}};

// The two clocks of a case, the system's 40 ppm fast against the steady clock.
std::pair<SideClock, SideClock> clocks_of(const ClockCase& c, std::int32_t rate) {
    SideClock system{rate, 1, 40.0, kStart + std::max(0.0, -c.microphone_later_by)};
    SideClock microphone{rate, 1, 40.0 + c.microphone_ppm, kStart + std::max(0.0, c.microphone_later_by)};
    return {system, microphone};
}

class ClocksApart : public testing::TestWithParam<ClockCase> {};

TEST_P(ClocksApart, ClicksStayAlignedOverAnHour) {
    const ClockCase& c = GetParam();
    Clicks clicks;
    for (double at = kStart + 120.0; at < kStart + kLongRunSeconds; at += 300.0) clicks.times.push_back(at);
    auto [system, microphone] = clocks_of(c, 16000);
    const auto signal = [&](double time, std::int64_t, std::int32_t) { return clicks(time); };
    Call call({system, signal}, {microphone, signal});
    ClickTracks tracks{{}, {}, 2};
    call.run(kStart + kLongRunSeconds, std::ref(tracks));
    expect_clicks_aligned(tracks, clicks.times.size(), 16000);
    EXPECT_NEAR(call.timeline.measured_drift_ppm(), c.microphone_ppm, 5.0);
    EXPECT_FALSE(call.timeline.microphone_passes_through());
    EXPECT_TRUE(call.timeline.gaps().empty());
    EXPECT_EQ(call.timeline.frames_dropped(CallSide::system), 0u);
    EXPECT_EQ(call.timeline.frames_dropped(CallSide::microphone), 0u);
    ASSERT_TRUE(call.timeline.start_time().has_value());
    EXPECT_NEAR(*call.timeline.start_time(), kStart, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(CallTimeline, ClocksApart, testing::ValuesIn(clock_cases));

// Timestamps whose error wanders (4 ms RMS, correlated over 10 s: excursions of
// +-10 ms, as a PipeWire server's are), on top of the white jitter.
simulated::Jitter wandering_times() {
    simulated::Jitter jitter;
    jitter.wander_seconds = 4e-3;
    jitter.wander_correlation_seconds = 10.0;
    return jitter;
}

// How far the clicks may lie apart once the steering has settled, with wandering
// times: the placement follows what the clock fits say of the newest timestamps, a
// fit over the minutes its window has grown to; with 4 ms of wander correlated over
// 10 s, each fit's line at its newest point is off by about 4 ms * 2 sqrt(10 s / 600 s)
// = 1 ms RMS, the two sides' together 1.5 ms RMS, smoothed further by the steering's
// minute; 5 ms is over three times that.
constexpr double kWanderingAlignment = 5e-3;
// The steering settles within ten minutes there: the run lasts twice that at least,
// also under the sanitizers (where the other long runs are ten minutes).
constexpr double kWanderingRunSeconds = kLongRunSeconds > 1200.0 ? kLongRunSeconds : 1200.0;

class ClocksApartWithWanderingTimes : public testing::TestWithParam<ClockCase> {};

TEST_P(ClocksApartWithWanderingTimes, ClicksStayAlignedOverAnHour) {
    const ClockCase& c = GetParam();
    Clicks clicks;
    for (double at = kStart + 30.0; at < kStart + kWanderingRunSeconds; at += 60.0) clicks.times.push_back(at);
    auto [system, microphone] = clocks_of(c, 16000);
    const auto signal = [&](double time, std::int64_t, std::int32_t) { return clicks(time); };
    Call call({system, signal}, {microphone, signal}, {}, wandering_times());
    ClickTracks tracks{{}, {}, 2};
    call.run(kStart + kWanderingRunSeconds, std::ref(tracks));
    // Settled once the fits' windows have grown to several minutes.
    expect_clicks_aligned(tracks, clicks.times.size(), 16000, 600 * 16000, kWanderingAlignment);
    EXPECT_NEAR(call.timeline.measured_drift_ppm(), c.microphone_ppm, 20.0);
    EXPECT_TRUE(call.timeline.gaps().empty());
}

INSTANTIATE_TEST_SUITE_P(CallTimeline, ClocksApartWithWanderingTimes, testing::ValuesIn(clock_cases));

// The residual of a tone after a least-squares fit, per window of 320 frames (20 ms at
// 16 kHz), of the tone at the true times delayed by the placement (a delay that may
// change linearly within the window, as the steering's speed makes it): what is left is
// what the resampling added.
class ToneResidual {
public:
    ToneResidual(double cycles_per_frame, std::uint64_t from) : omega_(2 * kPi * cycles_per_frame), from_(from) {}
    void feed(float value, std::uint64_t frame) {
        if (frame < from_) return;
        window_.push_back(value);
        if (window_.size() == kWindow) fit_window(frame + 1 - kWindow);
    }
    double snr_db() const { return 10 * std::log10(signal_ / residual_); }

private:
    static constexpr std::size_t kWindow = 320;
    void fit_window(std::uint64_t first) {
        // Basis: sin, cos, t sin, t cos (t centred in the window), normal equations.
        double a[4][5] = {};
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double n = static_cast<double>(first + i);
            const double t = (static_cast<double>(i) - kWindow / 2.0) / kWindow;
            const double b[4] = {std::sin(omega_ * n), std::cos(omega_ * n), t * std::sin(omega_ * n),
                                 t * std::cos(omega_ * n)};
            for (int r = 0; r < 4; ++r) {
                for (int k = 0; k < 4; ++k) a[r][k] += b[r] * b[k];
                a[r][4] += b[r] * window_[i];
            }
        }
        for (int p = 0; p < 4; ++p)
            for (int r = 0; r < 4; ++r)
                if (r != p) {
                    const double f = a[r][p] / a[p][p];
                    for (int k = 0; k < 5; ++k) a[r][k] -= f * a[p][k];
                }
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double n = static_cast<double>(first + i);
            const double t = (static_cast<double>(i) - kWindow / 2.0) / kWindow;
            const double fitted = a[0][4] / a[0][0] * std::sin(omega_ * n) + a[1][4] / a[1][1] * std::cos(omega_ * n) +
                                  a[2][4] / a[2][2] * t * std::sin(omega_ * n) +
                                  a[3][4] / a[3][3] * t * std::cos(omega_ * n);
            signal_ += fitted * fitted;
            residual_ += (window_[i] - fitted) * (window_[i] - fitted);
        }
        window_.clear();
    }
    double omega_;
    std::uint64_t from_;
    std::vector<double> window_;
    double signal_ = 0.0, residual_ = 1e-300;
};

struct ToneCase {
    std::int32_t system_rate, microphone_rate;
    ClockCase clocks;
};

std::ostream& operator<<(std::ostream& out, const ToneCase& c) {
    return out << c.microphone_rate << " Hz to " << c.system_rate << " Hz, " << c.clocks;
}

class ResampledTone : public testing::TestWithParam<ToneCase> {};

TEST_P(ResampledTone, KeepsItsSignal) {
    const ToneCase& rates = GetParam();
    auto [system, microphone] = clocks_of(rates.clocks, rates.system_rate);
    microphone.rate = rates.microphone_rate;
    const auto silence = [](double, std::int64_t, std::int32_t) { return 0.0f; };
    const auto tone = [](double time, std::int64_t, std::int32_t) {
        return static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * time));
    };
    Call call({system, silence}, {microphone, tone});
    // On the timeline (the system's clock) the tone has this many cycles per frame.
    ToneResidual residual(1000.0 / (system.rate * (1 + system.ppm * 1e-6)),
                          static_cast<std::uint64_t>(60.0 * system.rate));
    call.run(kStart + 240.0, [&](const float* samples, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) residual.feed(samples[i * 2 + 1], first + i);
    });
    EXPECT_GE(residual.snr_db(), 80.0);
}

INSTANTIATE_TEST_SUITE_P(CallTimeline, ResampledTone,
                         testing::Values(ToneCase{16000, 16000, clock_cases[0]}, ToneCase{16000, 16000, clock_cases[3]},
                                         ToneCase{48000, 44100, clock_cases[0]}, ToneCase{48000, 44100, clock_cases[3]}));

// A side's samples: not zero, different for every frame and channel, exact in float.
float noise_of(std::int64_t frame, std::int32_t channel, std::uint32_t seed) {
    std::uint64_t x = (static_cast<std::uint64_t>(frame) * 4 + static_cast<std::uint64_t>(channel)) ^ (std::uint64_t{seed} << 40);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    const float magnitude = 0.05f + static_cast<float>(x % 1000) / 1100.0f;
    return (x >> 20) & 1 ? magnitude : -magnitude;
}

// Checks that a column range of the output is one side's frames, untouched: silence,
// then from its first nonzero sample on its frames in order, then silence (the padding
// of the shorter side) to the end.
class ExactTrack {
public:
    ExactTrack(std::int32_t first_column, std::int32_t channels, std::uint32_t seed)
        : first_column_(first_column), channels_(channels), seed_(seed) {}
    void feed(const float* frame, std::uint64_t at) {
        const bool silent = std::all_of(frame + first_column_, frame + first_column_ + channels_,
                                        [](float x) { return x == 0.0f; });
        if (!start_) {
            if (silent) return;
            start_ = at;
        }
        if (silent) {
            padding_ = true;
            return;
        }
        for (std::int32_t c = 0; c < channels_; ++c)
            if (padding_ || frame[first_column_ + c] != noise_of(static_cast<std::int64_t>(frames), c, seed_))
                ++mismatches;
        ++frames;
    }
    std::optional<std::uint64_t> start() const { return start_; }
    std::uint64_t mismatches = 0;
    std::uint64_t frames = 0;

private:
    std::int32_t first_column_, channels_;
    std::uint32_t seed_;
    std::optional<std::uint64_t> start_;
    bool padding_ = false;
};

struct OneClockCase {
    double microphone_later_by;  // seconds (negative: the microphone starts first)
    bool wandering_times;
    double seconds;
    double microphone_settling = 0.0;  // how much later its times come once its input has settled
};

std::ostream& operator<<(std::ostream& out, const OneClockCase& c) {
    out << "microphone starting " << c.microphone_later_by * 1e3 << " ms after the system, ";
    if (c.wandering_times) out << "wandering times, ";
    if (c.microphone_settling > 0.0) out << "its times settling " << c.microphone_settling * 1e3 << " ms late, ";
    return out << c.seconds << " s";
}

class SidesOnOneClock : public testing::TestWithParam<OneClockCase> {};

TEST_P(SidesOnOneClock, PassThroughBitForBit) {
    const auto& [microphone_later_by, wandering, seconds, settling] = GetParam();
    simulated::Jitter jitter = wandering ? wandering_times() : simulated::Jitter{};
    jitter.microphone_settling_seconds = settling;
    // Both on one server clock, 48 kHz: the system in stereo, the microphone mono.
    SideClock system{48000, 2, 40.0, kStart + std::max(0.0, -microphone_later_by)};
    SideClock microphone{48000, 1, 40.0, kStart + std::max(0.0, microphone_later_by)};
    Call call({system, [](double, std::int64_t f, std::int32_t c) { return noise_of(f, c, 1); }},
              {microphone, [](double, std::int64_t f, std::int32_t c) { return noise_of(f, c, 2); }}, {}, jitter);
    ExactTrack system_track(0, 2, 1), microphone_track(2, 1, 2);
    const auto sink = [&](const float* samples, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            system_track.feed(samples + i * 3, first + i);
            microphone_track.feed(samples + i * 3, first + i);
        }
    };
    call.run(kStart + seconds, sink);
    call.finish(sink);

    EXPECT_TRUE(call.timeline.microphone_passes_through());
    ASSERT_TRUE(system_track.start() && microphone_track.start());
    EXPECT_EQ(system_track.mismatches, 0u);
    EXPECT_EQ(microphone_track.mismatches, 0u);
    // Everything handed in came out (the rest padded to the longer side).
    EXPECT_EQ(system_track.frames, call.frames_given(CallSide::system));
    EXPECT_EQ(microphone_track.frames, call.frames_given(CallSide::microphone));
    const double apart = (static_cast<double>(*microphone_track.start()) - static_cast<double>(*system_track.start())) / 48000;
    // Placed from the first second's times: off by at most the wander there (or by how
    // late the settling made them).
    EXPECT_NEAR(apart, microphone_later_by, wandering ? 15e-3 : settling > 0.0 ? settling / 6.0 + 1e-3 : 1e-3);
    EXPECT_EQ(*std::min(system_track.start(), microphone_track.start()), 0u);
}

// The false drift that wandering times read must not make the microphone leave the
// pass-through, over an hour; nor times that run 40 ms late over the microphone's first
// 6 s (a clock 6700 ppm slow, which no crystal is) and then keep their pace (PipeWire's
// pipe input, as its buffering fills).
INSTANTIATE_TEST_SUITE_P(CallTimeline, SidesOnOneClock,
                         testing::Values(OneClockCase{0.037, false, 300.0}, OneClockCase{-0.037, false, 300.0},
                                         OneClockCase{0.037, true, kLongRunSeconds},
                                         OneClockCase{-0.037, true, kLongRunSeconds},
                                         OneClockCase{0.037, false, kLongRunSeconds, 0.040}));

// Both sides: a quiet 440 Hz tone with clicks every 10 s; clocks 300 ppm apart.
struct DisruptedCall {
    explicit DisruptedCall(CallSide disrupted, Disruption disruption, CallTimelineSettings settings = {}) {
        auto [system, microphone] = clocks_of(clock_cases[0], 16000);
        for (double at = kStart + 20.0; at < kStart + 180.0; at += 10.0) clicks.times.push_back(at);
        const auto signal = [this](double time, std::int64_t, std::int32_t) {
            return static_cast<float>(0.1 * std::sin(2 * kPi * 440.0 * time)) + clicks(time);
        };
        SideScript system_script{system, signal}, microphone_script{microphone, signal};
        (disrupted == CallSide::system ? system_script : microphone_script).disruptions.push_back(disruption);
        call = std::make_unique<Call>(system_script, microphone_script, settings);
    }
    Clicks clicks;
    std::unique_ptr<Call> call;
};

const char* name_of(CallSide side) { return side == CallSide::system ? "system" : "microphone"; }

struct LossCase {
    CallSide side;
    Disruption::Kind kind;   // the block after says so, or not
    double first_time_late;  // the reopened source's first time: as jittery as any, or late
};

std::ostream& operator<<(std::ostream& out, const LossCase& c) {
    return out << name_of(c.side) << (c.kind == Disruption::lost ? "" : ", unannounced") << ", first time "
               << c.first_time_late * 1e3 << " ms late";
}

class LostTime : public testing::TestWithParam<LossCase> {};

TEST_P(LostTime, IsSilenceOnThatSideOnly) {
    const auto& [side, kind, first_time_late] = GetParam();
    DisruptedCall disrupted(side, {kind, kStart + 65.0, 0.5, first_time_late});
    const std::int32_t column = side == CallSide::system ? 0 : 1;
    std::vector<float> output;  // both tracks from 60 s to 75 s
    const std::uint64_t from = 60 * 16000, to = 75 * 16000;
    ClickTracks tracks{{}, {}, 2};
    disrupted.call->run(kStart + 180.0, [&](const float* samples, std::size_t frames, std::uint64_t first) {
        tracks(samples, frames, first);
        for (std::size_t i = 0; i < frames; ++i)
            if (first + i >= from && first + i < to) output.insert(output.end(), samples + i * 2, samples + i * 2 + 2);
    });
    const CallTimeline& timeline = disrupted.call->timeline;
    ASSERT_EQ(timeline.gaps().size(), 1u);
    const SideGap gap = timeline.gaps()[0];
    EXPECT_EQ(gap.side, side);
    // The lost half second (whole packets: 0.5 s rounded up to 10 ms), where it was.
    EXPECT_NEAR(static_cast<double>(gap.frames) / 16000, 0.5, 0.011);
    EXPECT_NEAR(static_cast<double>(gap.start_frame) / 16000, 65.0, 0.011);
    ASSERT_GE(gap.start_frame, from + 16000);
    ASSERT_LE(gap.start_frame + gap.frames, to - 16000);
    // Silence there on that side; the other side's tone goes on.
    double gapped = 0.0, other = 0.0, before = 0.0;
    for (std::uint64_t n = gap.start_frame; n < gap.start_frame + gap.frames; ++n) {
        gapped += std::abs(output[(n - from) * 2 + column]);
        other += std::abs(output[(n - from) * 2 + 1 - column]);
    }
    for (std::uint64_t n = gap.start_frame - 160; n < gap.start_frame - 10; ++n)
        before += std::abs(output[(n - from) * 2 + column]);
    EXPECT_EQ(gapped, 0.0);
    EXPECT_GT(other / gap.frames, 0.05);
    EXPECT_GT(before / 150, 0.05);
    // The clicks before and after it are aligned.
    expect_clicks_aligned(tracks, disrupted.clicks.times.size(), 16000, 60 * 16000);
}

INSTANTIATE_TEST_SUITE_P(CallTimeline, LostTime,
                         testing::Values(LossCase{CallSide::system, Disruption::lost, 0.0},
                                         LossCase{CallSide::microphone, Disruption::lost, 0.0},
                                         LossCase{CallSide::system, Disruption::lost, 0.02},
                                         LossCase{CallSide::microphone, Disruption::lost, 0.02},
                                         LossCase{CallSide::microphone, Disruption::lost_unannounced, 0.0}));

// The system side's frames are the timeline's: a block whose time jumps (a server's
// latency report gone wrong for a moment, or for good) while its source goes on costs
// none of them.
TEST(CallTimeline, ATimeJumpOfTheSystemSideCostsNoSystemFrames) {
    constexpr std::int32_t rate = 16000;
    constexpr std::size_t packet = 160;
    for (const double jump : {0.3, -0.3}) {
        for (const bool lasting : {false, true}) {
            CallTimeline timeline({rate, 1}, {rate, 1});
            std::vector<float> system(packet), microphone(packet, 0.25f), output;
            std::uint64_t system_in = 0;
            double system_out = 0.0;
            for (int n = 0; n < 3000; ++n) {  // 30 s
                const double time = kStart + n * 0.01;
                for (std::size_t i = 0; i < packet; ++i) system[i] = static_cast<float>(system_in + i + 1);
                const bool jumped = n == 1500 || (lasting && n > 1500);
                timeline.add(CallSide::system, system.data(), packet, time + (jumped ? jump : 0.0), false);
                system_in += packet;
                timeline.add(CallSide::microphone, microphone.data(), packet, time, false);
                output.clear();
                timeline.take(&output);
                for (std::size_t i = 0; i < output.size(); i += 2) system_out += output[i] != 0.0f;
            }
            output.clear();
            timeline.take_rest(&output);
            for (std::size_t i = 0; i < output.size(); i += 2) system_out += output[i] != 0.0f;
            SCOPED_TRACE(testing::Message() << "jump " << jump << (lasting ? " for good" : " once"));
            EXPECT_EQ(system_out, static_cast<double>(system_in));
            EXPECT_EQ(timeline.frames_dropped(CallSide::system), 0u);
            for (const SideGap& gap : timeline.gaps()) EXPECT_NE(gap.side, CallSide::system);
        }
    }
}

class LaggingSide : public testing::TestWithParam<CallSide> {};

TEST_P(LaggingSide, BecomesAGapNotAStall) {
    const CallSide side = GetParam();
    CallTimelineSettings settings;
    settings.max_lag_seconds = 2.0;
    // Nothing of that side arrives for 5 s; then all of it at once.
    DisruptedCall disrupted(side, {Disruption::held, kStart + 41.0, 5.0}, settings);
    ClickTracks tracks{{}, {}, 2};
    std::uint64_t taken_at_end_of_stall = 0;
    disrupted.call->run(kStart + 180.0, std::ref(tracks), [&](double delivery) {
        if (delivery < kStart + 45.99) taken_at_end_of_stall = disrupted.call->timeline.frames_taken();
    });
    const CallTimeline& timeline = disrupted.call->timeline;
    // The output went on to within the allowed lag (and a packet) of the other side.
    EXPECT_GE(static_cast<double>(taken_at_end_of_stall) / 16000, 46.0 - 2.0 - 0.1);
    ASSERT_EQ(timeline.gaps().size(), 1u);
    const SideGap gap = timeline.gaps()[0];
    EXPECT_EQ(gap.side, side);
    EXPECT_NEAR(static_cast<double>(gap.start_frame) / 16000, 41.0, 0.1);
    EXPECT_NEAR(static_cast<double>(gap.frames) / 16000, 3.0, 0.1);
    // The late frames for the gap's stretch were dropped, the rest kept.
    EXPECT_NEAR(static_cast<double>(timeline.frames_dropped(side)), static_cast<double>(gap.frames), 0.02 * 16000);
    EXPECT_EQ(timeline.frames_dropped(side == CallSide::system ? CallSide::microphone : CallSide::system), 0u);
    // All clicks still there in both tracks, and aligned.
    expect_clicks_aligned(tracks, disrupted.clicks.times.size(), 16000, 60 * 16000);
}

INSTANTIATE_TEST_SUITE_P(CallTimeline, LaggingSide, testing::Values(CallSide::system, CallSide::microphone),
                         [](const testing::TestParamInfo<CallSide>& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace kelvane
