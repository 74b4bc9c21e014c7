// Both sides of a call on the fake platform: the default output's loopback and the
// default input, each delivering on a clock of its own (the packets' performance-counter
// times say when their first frames were captured), as fast as the sessions take them.
// A click at one instant on both sides lands at one frame of the two tracks, the system
// side's frames pass untouched, a microphone that goes away is reopened (a gap on its
// track only) or fails the call in its own name, and stop hands out everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_session.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double pi = 3.14159265358979323846;
constexpr double packet_seconds = 0.01;
constexpr double click_interval = 2.0;  // seconds of the reference clock
constexpr double click_half_width = 0.001;
constexpr double tone_hz = 1000.0;
constexpr double tone_level = 0.1;
constexpr double timestamp_jitter = 0.0005;  // the packets' times are this far off, at most
// How far (reference seconds) one device may deliver ahead of the other: less than
// packets read in bursts make real, far less than the lag the timeline tolerates.
constexpr double delivery_window = 0.05;

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// One device of the call: its nominal rate, how far its clock runs off the reference
// (the performance counter) and when (reference seconds) its first frame was captured.
struct DeviceClock {
    std::int32_t rate;
    double ppm;
    double start;
};

// What both devices hear, at reference time `t`: a quiet tone and, every
// click_interval, a raised-cosine click (peak 1) at one instant for both.
double heard_at(double t) {
    double value = tone_level * std::cos(2 * pi * tone_hz * t);
    const double nearest = std::round(t / click_interval) * click_interval;
    if (nearest > 0 && std::fabs(t - nearest) < click_half_width) {
        value += 0.5 * (1 + std::cos(pi * (t - nearest) / click_half_width));
    }
    return value;
}

// The two devices' deliveries, each the packet source of its endpoint, held so that
// neither runs more than delivery_window ahead of the other (unless one is let run
// ahead while the other delivers nothing). A side can be told to do something once its
// time passes a point (take its device away, say) and to lose time there.
class SimulatedCall {
public:
    SimulatedCall(fake::FakeAudio& fake, DeviceClock system, DeviceClock microphone, double length)
        : fake_(fake), origin_(steady_seconds()), length_(length), limit_(length) {
        sides_[0].clock = system;
        sides_[1].clock = microphone;
        sides_[0].jitter.seed(1);
        sides_[1].jitter.seed(2);
    }

    fake::PacketSource source(CallSide side) {
        return [this, side] { return next(side); };
    }

    // Once the side's time passes `at`, runs `action` and skips `lost` seconds of its frames.
    void when(CallSide side, double at, std::function<void()> action, double lost = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        Side& one = sides_[static_cast<int>(side)];
        one.event_at = at;
        one.event = std::move(action);
        one.lost = lost;
    }

    // The devices deliver nothing past `seconds` until it is raised.
    void hold_at(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = std::min(seconds, length_);
    }

    // Until the other side delivers its first packet, `side` may deliver up to `seconds`.
    void let_run_ahead(CallSide side, double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        sides_[static_cast<int>(side)].ahead_until = seconds;
    }

    // Waits until both sides (or only `side`) delivered up to `seconds` (or 60 s passed).
    bool wait_until_delivered(double seconds, std::optional<CallSide> side = std::nullopt) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return advanced_.wait_for(lock, 60s, [&] {
            for (CallSide one : {CallSide::system, CallSide::microphone}) {
                const Side& waited = sides_[static_cast<int>(one)];
                if ((!side || one == *side) && time_of(waited, waited.next_frame) < seconds) return false;
            }
            return true;
        });
    }

    // Device frame `frame`'s sample (each device is mono).
    float sample(CallSide side, std::uint64_t frame) const {
        return static_cast<float>(heard_at(time_of(sides_[static_cast<int>(side)], frame)));
    }
    std::uint64_t frames_delivered(CallSide side) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sides_[static_cast<int>(side)].next_frame - sides_[static_cast<int>(side)].frames_lost;
    }
    // The steady-clock time of reference time 0.
    double origin() const { return origin_; }

private:
    struct Side {
        DeviceClock clock{};
        std::uint64_t next_frame = 0;
        std::uint64_t frames_lost = 0;
        std::mt19937 jitter;
        double event_at = -1;
        std::function<void()> event;
        double lost = 0;
        double ahead_until = -1;
    };

    static double time_of(const Side& side, std::uint64_t frame) {
        return side.clock.start + static_cast<double>(frame) / (side.clock.rate * (1 + side.clock.ppm * 1e-6));
    }

    std::optional<fake::Packet> next(CallSide side) {
        std::function<void()> event;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Side& one = sides_[static_cast<int>(side)];
            if (one.event && time_of(one, one.next_frame) >= one.event_at) {
                event = std::move(one.event);
                one.event = nullptr;
                const auto skipped = static_cast<std::uint64_t>(std::llround(one.lost * one.clock.rate));
                one.next_frame += skipped;
                one.frames_lost += skipped;
            }
        }
        if (event) {
            // Outside the lock: it scripts the fake, which may be calling the other
            // source. The other side, held back, may go on now that this one lost time.
            event();
            fake_.signal_events();
        }

        std::lock_guard<std::mutex> lock(mutex_);
        Side& one = sides_[static_cast<int>(side)];
        const Side& other = sides_[1 - static_cast<int>(side)];
        const double at = time_of(one, one.next_frame);
        const double other_at = time_of(other, other.next_frame);
        if (at >= limit_) return std::nullopt;
        const bool running_ahead = other.next_frame == 0 && at < one.ahead_until;
        if (other_at < limit_ && at > other_at + delivery_window && !running_ahead) return std::nullopt;

        const auto frames = static_cast<UINT32>(std::llround(packet_seconds * one.clock.rate));
        std::vector<float> samples(frames);
        for (UINT32 i = 0; i < frames; ++i) samples[i] = sample_of(one, one.next_frame + i);
        fake::Packet packet = fake::packet_of(samples, frames);
        std::uniform_real_distribution<double> jitter(-timestamp_jitter, timestamp_jitter);
        packet.qpc_position = static_cast<UINT64>(std::llround((origin_ + at + jitter(one.jitter)) * 1e7));
        packet.device_position = one.next_frame;
        one.next_frame += frames;
        advanced_.notify_all();
        return packet;
    }

    static float sample_of(const Side& side, std::uint64_t frame) {
        return static_cast<float>(heard_at(time_of(side, frame)));
    }

    fake::FakeAudio& fake_;
    const double origin_;
    const double length_;
    mutable std::mutex mutex_;
    mutable std::condition_variable advanced_;
    Side sides_[2];
    double limit_;
};

// Looks at the call's frames (system, microphone; one channel each) as they come: the
// click onsets in each track (frames, fractional), the stretches of exact silence in
// the microphone's track, and whether the system's track is the system device's frames
// untouched after its leading silence (and silence after its last).
class CallTracks {
public:
    explicit CallTracks(const SimulatedCall& call) : call_(call) {}

    void add(const float* samples, std::size_t frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        const double rate = static_cast<double>(rate_);
        for (std::size_t i = 0; i < frames; ++i, ++frame_) {
            const float system = samples[2 * i];
            const float microphone = samples[2 * i + 1];
            if (!system_offset_ && system != 0.0f) system_offset_ = frame_;
            if (system_offset_) {
                const std::uint64_t device_frame = frame_ - *system_offset_;
                const float expected = device_frame < call_.frames_delivered(CallSide::system)
                                           ? call_.sample(CallSide::system, device_frame)
                                           : 0.0f;
                if (std::memcmp(&system, &expected, sizeof system) != 0) {
                    if (!system_mismatch_) system_mismatch_ = frame_;
                }
            }
            note_onset(0, system);
            note_onset(1, microphone);
            if (microphone == 0.0f) {
                if (!silence_from_) silence_from_ = frame_;
            } else {
                end_silence(rate);
            }
        }
    }

    void set_rate(std::int32_t rate) {
        std::lock_guard<std::mutex> lock(mutex_);
        rate_ = rate;
    }
    // Ends the look: a silence that lasts to the end counts too.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        end_silence(static_cast<double>(rate_));
    }

    std::vector<double> onsets(CallSide side) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return onsets_[static_cast<int>(side)];
    }
    std::vector<SideGap> microphone_silences() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return silences_;
    }
    std::optional<std::uint64_t> system_offset() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return system_offset_;
    }
    std::optional<std::uint64_t> system_mismatch() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return system_mismatch_;
    }
    std::uint64_t frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frame_;
    }

private:
    // An upward crossing of half the click's height, placed between the two frames.
    void note_onset(int track, float value) {
        const float before = last_[track];
        last_[track] = value;
        if (before < 0.5f && value >= 0.5f) {
            onsets_[track].push_back(static_cast<double>(frame_) - 1 + (0.5 - before) / (value - before));
        }
    }

    // Stretches shorter than 5 ms are the tone's zero crossings, not silence.
    void end_silence(double rate) {
        if (silence_from_ && static_cast<double>(frame_ - *silence_from_) >= 0.005 * rate) {
            silences_.push_back(SideGap{CallSide::microphone, *silence_from_, frame_ - *silence_from_});
        }
        silence_from_.reset();
    }

    const SimulatedCall& call_;
    mutable std::mutex mutex_;
    std::int32_t rate_ = 0;
    std::uint64_t frame_ = 0;
    float last_[2] = {0.0f, 0.0f};
    std::vector<double> onsets_[2];
    std::optional<std::uint64_t> system_offset_;
    std::optional<std::uint64_t> system_mismatch_;
    std::optional<std::uint64_t> silence_from_;
    std::vector<SideGap> silences_;
};

// Hands the call's frames to a CallTracks, as a file writer gets them: nothing is
// dropped however fast the fake delivers.
class TracksWriter final : public CapturedBlockWriter {
public:
    explicit TracksWriter(CallTracks* tracks) : tracks_(tracks) {}
    void begin(std::int32_t sample_rate, std::int32_t channels) override {
        channels_ = channels;
        tracks_->set_rate(sample_rate);
    }
    void append(const float* samples, std::size_t frames) override { tracks_->add(samples, frames); }
    void finish() override {
        tracks_->close();
        ++finishes_;
    }

    std::int32_t channels() const { return channels_; }
    int finishes() const { return finishes_; }

private:
    CallTracks* const tracks_;
    std::int32_t channels_ = 0;
    int finishes_ = 0;
};

const std::u16string output_id = u"out";
const std::u16string microphone_id = u"mic";

class CallSessionTest : public ::testing::Test {
protected:
    void script_devices(const DeviceClock& system, const DeviceClock& microphone) {
        fake_.set_endpoints(
            {{output_id, u"Speakers", eRender,
              fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, static_cast<DWORD>(system.rate), 32)},
             {microphone_id, u"Headset microphone", eCapture,
              fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, static_cast<DWORD>(microphone.rate), 32)}},
            output_id, microphone_id);
    }

    void deliver(SimulatedCall& call) {
        fake_.set_packet_source(output_id, call.source(CallSide::system));
        fake_.set_packet_source(microphone_id, call.source(CallSide::microphone));
    }

    static CallSettings quick_settings() {
        CallSettings settings;
        settings.system.kind = CaptureSource::Kind::output;
        settings.microphone.kind = CaptureSource::Kind::input;
        settings.reconnect_timeout = 300ms;
        settings.stall_timeout = 60s;  // no stall unless a test asks for one
        settings.retry_interval = 5ms;
        return settings;
    }

    // The capture clients (or audio clients) still held: none once both sides ended.
    std::vector<std::string> clients_alive() const {
        std::vector<std::string> found;
        for (const std::string& name : fake_.alive()) {
            if (name.find("client") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    fake::FakeAudio fake_;
};

bool wait_for_state(const CallSession& call, SessionState state) {
    const auto deadline = Clock::now() + 20s;
    while (call.status().state != state) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// How long (seconds) the steering takes to measure the clocks and settle: a clock window.
constexpr double settled_after = 30.0;

// Each click at one instant lands at one frame of both tracks, within 1 ms, once the
// steering has settled; `clicks` in each track in all.
void expect_clicks_together(const CallTracks& tracks, double rate, std::size_t clicks) {
    const std::vector<double> system = tracks.onsets(CallSide::system);
    const std::vector<double> microphone = tracks.onsets(CallSide::microphone);
    ASSERT_EQ(clicks, system.size());
    ASSERT_EQ(clicks, microphone.size());
    for (std::size_t i = 0; i < system.size(); ++i) {
        if (system[i] < settled_after * rate) continue;
        EXPECT_NEAR(system[i], microphone[i], 0.001 * rate)
            << "click " << i << " at " << system[i] / rate << " s of the call";
    }
}

// The clicks heard in the first `seconds` of reference time.
std::size_t clicks_within(double seconds) { return static_cast<std::size_t>(std::floor(seconds / click_interval)); }

struct ClockCase {
    const char* name;
    DeviceClock system;
    DeviceClock microphone;
    // The microphone's device is opened only once the system side delivered this much
    // (seconds; 0: at once): a device slow to open, or the call's thread held up.
    double microphone_opens_after = 0;
};

void PrintTo(const ClockCase& clocks, std::ostream* out) { *out << clocks.name; }

class CallOnTwoClocks : public CallSessionTest, public ::testing::WithParamInterface<ClockCase> {};

// Long enough that the clocks' difference, uncorrected, would move the tracks 90 ms
// apart; short enough for the sanitizers' builds.
constexpr double drift_length = 301.0;

TEST_P(CallOnTwoClocks, AClickAtOneInstantLandsAtOneFrameOfBothTracks) {
    const ClockCase& clocks = GetParam();
    script_devices(clocks.system, clocks.microphone);
    SimulatedCall simulated(fake_, clocks.system, clocks.microphone, drift_length);
    // The system side's loopback (and its silent playback, where the platform needs one)
    // are initialised first, then the microphone's stream.
    const int microphone_open = kelvane::platform::loopback_needs_playing_stream ? 3 : 2;
    if (clocks.microphone_opens_after > 0) {
        simulated.let_run_ahead(CallSide::system, clocks.microphone_opens_after);
        fake_.on_call(fake::Op::Initialize, [&, microphone_open](int call) {
            if (call == microphone_open)
                simulated.wait_until_delivered(clocks.microphone_opens_after, CallSide::system);
        });
    }
    deliver(simulated);
    CallTracks tracks(simulated);
    auto writer = std::make_shared<TracksWriter>(&tracks);
    CallSettings settings = quick_settings();
    settings.writer = writer;
    settings.keep_blocks = false;
    CallSession call(settings);
    call.start();
    ASSERT_TRUE(simulated.wait_until_delivered(drift_length));
    if (clocks.microphone_opens_after > 0) {
        // The open held back was the microphone's capture stream.
        const std::vector<fake::InitializeCall> opens = fake_.initialize_calls();
        ASSERT_LE(static_cast<std::size_t>(microphone_open), opens.size());
        const fake::InitializeCall& held = opens[static_cast<std::size_t>(microphone_open) - 1];
        EXPECT_EQ(0u, held.stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK);
        EXPECT_EQ(static_cast<DWORD>(clocks.microphone.rate), held.format.nSamplesPerSec);
    }
    ASSERT_TRUE(fake_.wait_until_drained(60000));
    EXPECT_EQ(SessionState::running, call.status().state);
    call.stop();

    const double rate = clocks.system.rate;
    EXPECT_EQ(2, writer->channels());
    EXPECT_EQ(1, writer->finishes());
    expect_clicks_together(tracks, rate, clicks_within(drift_length));

    // Frame 0 is the earlier side's first; the later one starts after silence as long
    // as the time between their first frames.
    const double first = std::min(clocks.system.start, clocks.microphone.start);
    ASSERT_TRUE(call.start_time());
    EXPECT_NEAR(simulated.origin() + first, *call.start_time(), 0.001);
    ASSERT_TRUE(tracks.system_offset());
    EXPECT_NEAR((clocks.system.start - first) * rate, static_cast<double>(*tracks.system_offset()), 0.001 * rate);
    const std::vector<SideGap> silences = tracks.microphone_silences();
    if (clocks.microphone.start > first) {
        ASSERT_FALSE(silences.empty());
        EXPECT_EQ(0u, silences.front().start_frame);
        EXPECT_NEAR((clocks.microphone.start - first) * rate, static_cast<double>(silences.front().frames),
                    0.001 * rate);
    }
    // Silence only before the microphone's first frame and after its last.
    for (const SideGap& silence : silences) {
        EXPECT_TRUE(silence.start_frame == 0 || silence.start_frame + silence.frames == tracks.frames())
            << "silence of " << silence.frames << " frames at frame " << silence.start_frame;
    }
    EXPECT_TRUE(call.gaps().empty());

    // The system side's frames are the timeline's, untouched.
    EXPECT_FALSE(tracks.system_mismatch()) << "at frame " << tracks.system_mismatch().value_or(0);
    const double apart_ppm = ((1 + clocks.microphone.ppm * 1e-6) / (1 + clocks.system.ppm * 1e-6) - 1) * 1e6;
    EXPECT_NEAR(apart_ppm, call.measured_drift_ppm(), 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, CallOnTwoClocks,
    ::testing::Values(
        ClockCase{"microphone_faster_and_later", {16000, 40, 0.0}, {16000, 340, 0.037}},
        ClockCase{"microphone_slower_and_earlier_at_another_rate", {16000, 40, 0.037}, {48000, -260, 0.0}},
        // The system side alone delivers more than the timeline's allowed lag (2 s)
        // before the microphone, whose first frame is still the earlier, is open.
        ClockCase{"microphone_earlier_but_slow_to_open", {16000, 40, 0.037}, {48000, -260, 0.0}, 2.5}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

const DeviceClock system_clock{16000, 40, 0.0};
const DeviceClock microphone_clock{16000, 340, 0.037};

TEST_F(CallSessionTest, AMicrophoneReopenedLeavesAGapOnItsTrackOnly) {
    constexpr double length = 61.0;
    constexpr double lost_at = 40.0;
    constexpr double lost = 0.3;
    script_devices(system_clock, microphone_clock);
    SimulatedCall simulated(fake_, system_clock, microphone_clock, length);
    simulated.when(
        CallSide::microphone, lost_at, [this] { fake_.invalidate_endpoint(microphone_id); }, lost);
    deliver(simulated);
    CallTracks tracks(simulated);
    CallSettings settings = quick_settings();
    settings.writer = std::make_shared<TracksWriter>(&tracks);
    settings.keep_blocks = false;
    CallSession call(settings);
    call.start();
    ASSERT_TRUE(simulated.wait_until_delivered(length));
    ASSERT_TRUE(fake_.wait_until_drained(60000));
    EXPECT_EQ(SessionState::running, call.status().state);
    call.stop();

    const double rate = system_clock.rate;
    const std::vector<SideGap> gaps = call.gaps();
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(CallSide::microphone, gaps[0].side);
    EXPECT_NEAR(lost * rate, static_cast<double>(gaps[0].frames), 0.001 * rate);
    EXPECT_NEAR(lost_at * rate, static_cast<double>(gaps[0].start_frame), 0.01 * rate);
    // The gap is silence on the microphone's track, where the call says it is.
    const std::vector<SideGap> silences = tracks.microphone_silences();
    ASSERT_LE(2u, silences.size());  // before its first frame, the gap (and perhaps after its last)
    EXPECT_EQ(0u, silences[0].start_frame);
    EXPECT_NEAR(static_cast<double>(gaps[0].start_frame), static_cast<double>(silences[1].start_frame), 0.001 * rate);
    EXPECT_NEAR(static_cast<double>(gaps[0].frames), static_cast<double>(silences[1].frames), 0.001 * rate);
    // The system's track goes on untouched, and the clicks after the gap still land together.
    EXPECT_FALSE(tracks.system_mismatch()) << "at frame " << tracks.system_mismatch().value_or(0);
    expect_clicks_together(tracks, rate, clicks_within(length));
    // The microphone's capture streams, the reopened one's too, asked to be handed their
    // data every 100 ms where the platform takes a period (on Windows: 0); the system's
    // loopback left it to the platform.
    const REFERENCE_TIME microphone_period = kelvane::platform::shared_stream_takes_period
                                                 ? kelvane::platform::reference_time_per_second * 100 / 1000
                                                 : 0;
    std::size_t captures = 0;
    for (const fake::InitializeCall& open : fake_.initialize_calls()) {
        if ((open.stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) continue;  // a silent playback
        ++captures;
        const bool system = (open.stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        EXPECT_EQ(system ? 0 : microphone_period, open.periodicity) << open.client;
    }
    EXPECT_EQ(3u, captures);
}

TEST_F(CallSessionTest, AMicrophoneGoneForGoodFailsTheCallInItsName) {
    constexpr double lost_at = 5.0;
    script_devices(system_clock, microphone_clock);
    SimulatedCall simulated(fake_, system_clock, microphone_clock, 60.0);
    simulated.when(CallSide::microphone, lost_at, [this] { fake_.unplug_endpoint(microphone_id); });
    deliver(simulated);
    CallTracks tracks(simulated);
    auto writer = std::make_shared<TracksWriter>(&tracks);
    CallSettings settings = quick_settings();
    settings.writer = writer;
    settings.keep_blocks = false;
    CallSession call(settings);
    call.start();

    ASSERT_TRUE(wait_for_state(call, SessionState::failed));
    const SessionStatus status = call.status();
    EXPECT_EQ("device-lost", status.reason);
    EXPECT_EQ(0u, status.message.find("Microphone: ")) << status.message;
    EXPECT_NE(std::string::npos, status.message.find("went away")) << status.message;
    const auto deadline = Clock::now() + 20s;
    while (!call.finished() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(call.finished());
    EXPECT_TRUE(clients_alive().empty()) << clients_alive().front();
    // What both sides captured before is in the file, made whole.
    EXPECT_EQ(1, writer->finishes());
    EXPECT_LE((lost_at - 0.1) * system_clock.rate, static_cast<double>(tracks.frames()));
    EXPECT_FALSE(tracks.system_mismatch()) << "at frame " << tracks.system_mismatch().value_or(0);
    call.stop();
    EXPECT_EQ(SessionState::failed, call.status().state);
}

// A microphone that cannot be opened fails start, and the system side that was
// already recording is ended with it.
struct StartFailureCase {
    const char* name;
    std::function<void(fake::FakeAudio&)> break_microphone;
    const char* reason;
};

void PrintTo(const StartFailureCase& failure, std::ostream* out) { *out << failure.name; }

class MicrophoneCannotOpen : public CallSessionTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(MicrophoneCannotOpen, FailsStartAndLeavesNothingRunning) {
    script_devices(system_clock, microphone_clock);
    GetParam().break_microphone(fake_);
    SimulatedCall simulated(fake_, system_clock, microphone_clock, 60.0);
    deliver(simulated);
    CallSession call(quick_settings());
    try {
        call.start();
        FAIL() << "start did not throw";
    } catch (const CaptureFailure& failure) {
        EXPECT_EQ(GetParam().reason, failure.status().reason);
        EXPECT_EQ(0u, std::string(failure.what()).find("Microphone: Could not start recording")) << failure.what();
    }
    EXPECT_EQ(SessionState::failed, call.status().state);
    EXPECT_EQ(GetParam().reason, call.status().reason);
    EXPECT_TRUE(call.finished());
    EXPECT_TRUE(clients_alive().empty()) << clients_alive().front();
    std::vector<float> samples;
    EXPECT_FALSE(call.read(&samples, 0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MicrophoneCannotOpen,
    ::testing::Values(
        StartFailureCase{"no_default_input",
                         [](fake::FakeAudio& fake) {
                             fake.set_endpoints({{output_id, u"Speakers", eRender,
                                                  fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 32)}},
                                                output_id, u"");
                         },
                         "device-lost"},
        StartFailureCase{"input_unplugged",
                         [](fake::FakeAudio& fake) { fake.unplug_endpoint(microphone_id, DEVICE_STATE_UNPLUGGED); },
                         "device-lost"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

TEST_F(CallSessionTest, StopEndsBothSidesAndHandsOutTheRest) {
    constexpr double delivered = 3.0;
    script_devices(system_clock, microphone_clock);
    SimulatedCall simulated(fake_, system_clock, microphone_clock, 60.0);
    simulated.hold_at(delivered);
    deliver(simulated);
    CallSettings settings = quick_settings();
    settings.max_queue_seconds = 60.0;
    CallSession call(settings);
    call.start();
    ASSERT_TRUE(simulated.wait_until_delivered(delivered));
    ASSERT_TRUE(fake_.wait_until_drained(60000));
    CallTracks tracks(simulated);
    tracks.set_rate(call.sample_rate());
    std::vector<float> samples;
    ASSERT_TRUE(call.read(&samples, 10000ms, 16000));
    tracks.add(samples.data(), samples.size() / 2);
    EXPECT_EQ(SessionState::running, call.status().state);

    call.stop();
    EXPECT_TRUE(clients_alive().empty()) << clients_alive().front();
    EXPECT_EQ(SessionState::stopped, call.status().state);
    while (call.read(&samples, 0ms)) tracks.add(samples.data(), samples.size() / 2);
    tracks.close();
    EXPECT_TRUE(call.finished());
    EXPECT_EQ(0u, call.frames_dropped());
    EXPECT_EQ(call.frames_captured(), tracks.frames());

    // Every frame the system side captured was handed out, then silence; and the
    // microphone's, resampled, up to about the same moment.
    ASSERT_TRUE(tracks.system_offset());
    EXPECT_FALSE(tracks.system_mismatch()) << "at frame " << tracks.system_mismatch().value_or(0);
    const std::uint64_t system_frames = simulated.frames_delivered(CallSide::system);
    EXPECT_LE(*tracks.system_offset() + system_frames, tracks.frames());
    const std::vector<SideGap> silences = tracks.microphone_silences();
    ASSERT_FALSE(silences.empty());
    const std::uint64_t microphone_end =
        silences.back().start_frame + silences.back().frames == tracks.frames() ? silences.back().start_frame
                                                                                : tracks.frames();
    const double rate = system_clock.rate;
    EXPECT_NEAR(delivered * rate, static_cast<double>(microphone_end), 0.02 * rate);
}

}  // namespace
}  // namespace kelvane
