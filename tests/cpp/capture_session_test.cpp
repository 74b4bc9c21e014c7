// The capture session driven through the fake backend: packets reach the reader
// through the client's event, the reader's buffer is bounded, a lost source is
// reopened (or the session fails with its reason and code), lost time becomes silence
// on the timeline, and a writer is fed what the reader gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "capture_session.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::Op;
using fake::packet_of;

// The literal has its top bit set and so does not fit the signed HRESULT; the cast makes the
// conversion explicit and gives the negative value that marks a failure.
constexpr HRESULT server_timed_out = static_cast<HRESULT>(0x800705B4u);

// The two formats share rate and channel count and differ in sample type alone, so a test that
// moves from one to the other can tell by the decoded values which format was used.
const std::vector<std::uint8_t> float_stereo = fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
const std::vector<std::uint8_t> pcm16_stereo = fake::format_block(WAVE_FORMAT_PCM, 2, 48000, 16);

// Timings short enough for a loss to play out within a test: with a retry every 5 ms, a source has
// room for some dozens of attempts inside the 300 ms before the session gives up.
SessionSettings quick_settings() {
    SessionSettings settings;
    settings.reconnect_timeout = 300ms;
    settings.stall_timeout = 60s;  // no stall unless a test asks for one
    settings.retry_interval = 5ms;
    return settings;
}

// Reads until `samples` samples came (or 10 s passed).
std::vector<float> read_samples(CaptureSession& session, std::size_t samples) {
    // Collects over several reads, since one read may bring fewer samples than wanted. It can also
    // return more than `samples`, because what a read delivers is appended whole, and fewer once
    // the deadline passes, so callers check the size or the contents.
    std::vector<float> all;
    std::vector<float> part;
    const auto deadline = Clock::now() + 10s;
    while (all.size() < samples && Clock::now() < deadline) {
        if (session.read(&part, 50ms)) all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Polls the state every 1 ms, so it suits states that last. It also returns at once if the state
// already holds: a test that waits for `running` after a loss must first give the session time to
// notice that loss, or it sees the `running` from before.
bool wait_for_state(const CaptureSession& session, SessionState state) {
    const auto deadline = Clock::now() + 10s;
    while (session.status().state != state) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class CaptureSessionTest : public ::testing::Test {
protected:
    // A default output "out-a" (float) and another output "out-b" (16-bit).
    void script_two_outputs(const std::u16string& default_output) {
        // Calling this again in mid-test with another default is how a test moves the default
        // output; a stream that is already open is not touched here, and the change counts when
        // the session next opens its source.
        fake_.set_endpoints({{u"out-a", u"Speakers", eRender, float_stereo},
                             {u"out-b", u"Headphones", eRender, pcm16_stereo}},
                            default_output, u"");
    }

    // The loopback capture streams initialized so far, the first open's and each reopen's.
    std::vector<fake::InitializeCall> loopback_captures() const {
        // Selects by flag because the fake's list covers every initialized stream, whatever its
        // kind. The order of the calls is kept, so back() is the stream opened last.
        std::vector<fake::InitializeCall> found;
        for (const fake::InitializeCall& call : fake_.initialize_calls()) {
            if (call.stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) found.push_back(call);
        }
        return found;
    }

    // A fixture member outlives the locals of a test body, so a CaptureSession declared in a test
    // is destroyed, and its use of the fake over, before the fake goes.
    fake::FakeAudio fake_;
};

// Names a parameterised case by its `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest builds the test's name from this, so a case's `name` must be unique in its suite
    // and hold nothing but letters, digits and underscores.
    return info.param.name;
}

TEST_F(CaptureSessionTest, PacketsArriveThroughTheEventWithoutPolling) {
    CaptureSession session(quick_settings());
    session.start();
    ASSERT_EQ(1u, fake_.event_handles().size());
    ASSERT_FALSE(fake_.initialize_calls().empty());
    EXPECT_NE(0u, fake_.initialize_calls().front().stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK);

    // Nothing queued: the capture thread sleeps on the event and asks nothing.
    std::this_thread::sleep_for(100ms);
    // Zero calls, not merely few: the thread must wait on the event before its first look for a
    // packet. A session that polled on a timer would have counted some in these 100 ms.
    EXPECT_EQ(0, fake_.call_count(Op::GetNextPacketSize));

    // Two packets of different length, 2 frames and 1 frame in stereo, make 4 + 2 = 6 samples,
    // which must come out joined in the order queued.
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}, 2));
    fake_.queue_packet(packet_of(std::vector<float>{1.0f, -1.0f}, 1));
    EXPECT_EQ((std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f}), read_samples(session, 6));
    ASSERT_TRUE(fake_.wait_until_drained(10000));
    // A signal that came while the thread was already reading costs one more look;
    // after that, it sleeps again.
    std::this_thread::sleep_for(50ms);
    // The count is taken after the settling pause and compared with itself 100 ms later, because
    // the exact number of looks depends on how signals and reads fell together.
    const int calls_after_packets = fake_.call_count(Op::GetNextPacketSize);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls_after_packets, fake_.call_count(Op::GetNextPacketSize));
    EXPECT_EQ(SessionState::running, session.status().state);
    EXPECT_EQ(48000, session.sample_rate());
    EXPECT_EQ(2, session.channels());
}

TEST_F(CaptureSessionTest, TheBufferKeepsTheNewestBlocksAndCountsWhatItDrops) {
    // Mono at 1000 Hz makes one sample one frame and one millisecond, which keeps the buffer sums
    // below easy to follow.
    fake_.set_mix_format(fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32));
    SessionSettings settings = quick_settings();
    settings.max_queue_seconds = 0.01;  // 10 frames
    CaptureSession session(settings);
    session.start();
    // Five blocks of 4 frames against a bound of 10: the third brings the total to 12, so the
    // oldest block goes whole and 8 remain, and the same happens at the fourth and fifth. Blocks 3
    // and 4 are left, and 3 * 4 = 12 frames were dropped.
    for (int block = 0; block < 5; ++block) {
        const float value = static_cast<float>(block);
        fake_.queue_packet(packet_of(std::vector<float>(4, value), 4));
    }
    // A drained fake means the packets were taken from it, not yet that the session has queued
    // them, so the test also waits for 20 captured frames. That counter includes the frames
    // dropped later.
    ASSERT_TRUE(fake_.wait_until_drained(10000));
    ASSERT_TRUE(wait_for_state(session, SessionState::running));
    while (session.frames_captured() < 20) std::this_thread::sleep_for(1ms);

    std::vector<float> samples;
    ASSERT_TRUE(session.read(&samples, 0ms));
    EXPECT_EQ((std::vector<float>{3, 3, 3, 3, 4, 4, 4, 4}), samples);
    EXPECT_EQ(12u, session.frames_dropped());
}

// The third argument of read() is a minimum in frames. The test takes it through its cases in
// turn: too few frames, enough, a minimum too large for the buffer, and a session that has ended.
TEST_F(CaptureSessionTest, AReaderWaitsForTheFramesItAsksForAndTakesNothingBefore) {
    fake_.set_mix_format(fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, 1000, 32));
    SessionSettings settings = quick_settings();
    settings.max_queue_seconds = 1.0;
    CaptureSession session(settings);
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>(4, 1.0f), 4));
    while (session.frames_captured() < 4) std::this_thread::sleep_for(1ms);
    std::vector<float> samples;
    // Four frames are there and ten are asked for, so the read times out. It must leave the four
    // in the queue, and the next read checks this by expecting the 1s first.
    EXPECT_FALSE(session.read(&samples, 20ms, 10));
    EXPECT_TRUE(samples.empty());

    fake_.queue_packet(packet_of(std::vector<float>(4, 2.0f), 4));
    fake_.queue_packet(packet_of(std::vector<float>(4, 3.0f), 4));
    // With 4 + 4 + 4 = 12 frames the minimum of 10 is met, and the read takes all 12: the minimum
    // decides when to return, not how much.
    ASSERT_TRUE(session.read(&samples, 10000ms, 10));
    EXPECT_EQ((std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}), samples);

    // More than half the bound is never waited for: the oldest blocks would go first.
    fake_.queue_packet(packet_of(std::vector<float>(600, 4.0f), 600));
    // The buffer holds 1.0 s, or 1000 frames, so the 5000 asked for is cut to 500 and the 600
    // queued frames satisfy it. Without that cut the read would wait for a count the buffer can't
    // reach.
    ASSERT_TRUE(session.read(&samples, 10000ms, 5000));
    EXPECT_EQ(600u, samples.size());

    // Once the session has ended, what is left is taken whatever was asked for.
    fake_.queue_packet(packet_of(std::vector<float>(4, 5.0f), 4));
    while (session.frames_captured() < 616) std::this_thread::sleep_for(1ms);
    // The loop above waits for 616 frames, which is 12 + 600 + 4, so the last block is in the
    // queue before the session is stopped.
    session.stop();
    ASSERT_TRUE(session.read(&samples, 0ms, 10));
    EXPECT_EQ(std::vector<float>(4, 5.0f), samples);
    // Ended and empty: read() returns false, which together with finished() tells a reader to
    // leave its loop.
    EXPECT_FALSE(session.read(&samples, 0ms, 10));
}

TEST_F(CaptureSessionTest, LevelsCoverWhatArrivedSinceTheLastLook) {
    CaptureSession session(quick_settings());
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -1.0f, 0.25f, 0.25f}, 2));
    // The read is here for its timing: once the four samples have come through, the packet has
    // been processed and its levels can be looked at.
    read_samples(session, 4);
    const SessionLevels levels = session.take_levels();
    EXPECT_FLOAT_EQ(1.0f, levels.peak);
    // The peak is taken from absolute values, so -1.0 gives 1.0. The rms runs over all samples of
    // both channels: the squares add up to 1.375, and the root of 1.375 / 4 is about 0.586. Frames
    // are counted per pair, hence 2.
    EXPECT_FLOAT_EQ(std::sqrt((0.25f + 1.0f + 0.0625f + 0.0625f) / 4.0f), levels.rms);
    EXPECT_EQ(2u, levels.frames);
    // Taking the levels resets them, so a second look with no packet in between finds zero.
    const SessionLevels none = session.take_levels();
    EXPECT_EQ(0.0f, none.peak);
    EXPECT_EQ(0u, none.frames);
}

TEST_F(CaptureSessionTest, StopWakesAWaitingReaderAndTheCaptureThread) {
    CaptureSession session(quick_settings());
    session.start();
    // stop() is called from a second thread while this one is blocked in read(). The 50 ms give
    // the read time to start waiting.
    std::thread stopper([&session] {
        std::this_thread::sleep_for(50ms);
        session.stop();
    });
    std::vector<float> samples;
    EXPECT_FALSE(session.read(&samples, 10000ms));
    // Joined before the state is checked, so that stop() has returned by then; the reader may be
    // woken earlier than that.
    stopper.join();
    EXPECT_TRUE(session.finished());
    EXPECT_EQ(SessionState::stopped, session.status().state);
    EXPECT_EQ("", session.status().reason);
}

TEST_F(CaptureSessionTest, AFailedStartTellsItsReasonAndCode) {
    // An index of 0 makes the failure hold for every call of that operation, where a positive
    // index picks out a single call by its number.
    fake_.fail(Op::CoCreateInstance, 0, AUDCLNT_E_SERVICE_NOT_RUNNING);
    CaptureSession session(quick_settings());
    try {
        session.start();
        FAIL() << "start did not throw";
    } catch (const CaptureFailure& failure) {
        EXPECT_EQ("server-lost", failure.status().reason);
        EXPECT_NE(std::string::npos, std::string(failure.what()).find("Could not start recording"));
    }
    // The failure is kept in the session as well as thrown, so a caller that did not catch the
    // exception itself can still ask for the state and code.
    const SessionStatus status = session.status();
    EXPECT_EQ(SessionState::failed, status.state);
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, status.code);
    EXPECT_TRUE(session.finished());
}

// A source lost and not back within the reconnect timeout: the session fails with the
// reason and code of the last attempt to reopen it.
struct LossCase {
    const char* name;
    std::function<void(fake::FakeAudio&)> lose;  // after the first packet
    // Short in the stall case alone. The others keep 60 s, so that they can't end as a stall
    // before the failure under test shows.
    std::chrono::milliseconds stall_timeout;
    const char* reason;
    // This can differ from the code that revealed the loss: in device_removed the stream fails
    // with AUDCLNT_E_DEVICE_INVALIDATED, but reopening fails with fake_not_found, and that is the
    // code expected.
    HRESULT code;
    const char* message_part;
};

// GoogleTest finds this overload by the argument's type and prints the name when a case fails, in
// place of a dump of the struct's bytes.
void PrintTo(const LossCase& loss, std::ostream* out) { *out << loss.name; }

class SourceLostForGood : public CaptureSessionTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SourceLostForGood, FailsWithTheReasonAndCode) {
    const LossCase& loss = GetParam();
    script_two_outputs(u"out-a");
    SessionSettings settings = quick_settings();
    settings.stall_timeout = loss.stall_timeout;
    CaptureSession session(settings);
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    // Reading the first packet proves that the stream was running, so what follows is a loss in
    // mid-recording and not a failed start.
    EXPECT_EQ((std::vector<float>{0.5f, 0.5f}), read_samples(session, 2));
    loss.lose(fake_);
    // The capture thread sleeps on its event, so without a signal it would not make the call that
    // has been set to fail.
    fake_.signal_events();

    ASSERT_TRUE(wait_for_state(session, SessionState::failed));
    const SessionStatus status = session.status();
    EXPECT_EQ(loss.reason, status.reason);
    EXPECT_EQ(loss.code, status.code);
    EXPECT_NE(std::string::npos, status.message.find(loss.message_part)) << status.message;
    // What was captured before stays readable; then the reader is told it is over.
    std::vector<float> rest;
    // Drains what is left; the false that ends the loop must mean the end of the session and not a
    // mere timeout, which finished() confirms below.
    while (session.read(&rest, 100ms)) {
    }
    EXPECT_TRUE(session.finished());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, SourceLostForGood,
    ::testing::Values(
        LossCase{"server_gone",
                 [](fake::FakeAudio& fake) {
                     // Two failures are needed: this one makes the running stream report the loss,
                     // and the next keeps each attempt to reopen from succeeding until the
                     // reconnect timeout runs out.
                     fake.fail(Op::GetNextPacketSize, 0, AUDCLNT_E_SERVICE_NOT_RUNNING);
                     fake.fail(Op::CoCreateInstance, 0, AUDCLNT_E_SERVICE_NOT_RUNNING);
                 },
                 60s, "server-lost", AUDCLNT_E_SERVICE_NOT_RUNNING, "sound server went away"},
        LossCase{"device_removed",
                 [](fake::FakeAudio& fake) {
                     fake.fail(Op::GetNextPacketSize, 0, AUDCLNT_E_DEVICE_INVALIDATED);
                     // The enumerator can still be created here, but it has no default output to
                     // give, so reopening fails at a later step than in server_gone.
                     fake.fail(Op::GetDefaultAudioEndpoint, 0, fake::fake_not_found);
                 },
                 60s, "device-lost", fake::fake_not_found, "device being recorded went away"},
        LossCase{"server_stalled",
                 [](fake::FakeAudio& fake) {
                     // No packet follows; the server then takes connections and answers none.
                     fake.fail(Op::CoCreateInstance, 0, server_timed_out);
                 },
                 100ms, "stalled", server_timed_out, "stopped delivering audio"}),
    case_name<LossCase>);

// A source lost and back in time (or a new default device): the recording goes on
// from the new device, after silence as long as the time lost.
struct ReopenCase {
    const char* name;
    // Gets the session as well as the fake, because one case reports the change through the
    // session's own method.
    std::function<void(fake::FakeAudio&, CaptureSession&)> lose;
};

void PrintTo(const ReopenCase& reopen, std::ostream* out) { *out << reopen.name; }

class SourceReopened : public CaptureSessionTest, public ::testing::WithParamInterface<ReopenCase> {};

// Runs the same course for each way of losing the source: one frame, the loss, about 200 ms
// without data, then one frame from the new device. The timeline must come out as 1 frame, the
// gap, 1 frame.
TEST_P(SourceReopened, GoesOnFromTheNewDeviceAfterTheGap) {
    script_two_outputs(u"out-a");
    SessionSettings settings = quick_settings();
    settings.reopen_on_default_change = true;  // as on Windows
    CaptureSession session(settings);
    const auto before_start = Clock::now();
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -0.5f}, 1));
    ASSERT_EQ((std::vector<float>{0.5f, -0.5f}), read_samples(session, 2));
    const auto first_read = Clock::now();
    ASSERT_TRUE(session.start_time());
    // The lower bound is one frame early, the packet's length, so a start time worked back from
    // the moment of reading still passes.
    EXPECT_LE(std::chrono::duration<double>(before_start.time_since_epoch()).count() - 1.0 / 48000,
              *session.start_time());
    EXPECT_GE(std::chrono::duration<double>(first_read.time_since_epoch()).count(), *session.start_time());

    // The default output is now the 16-bit device.
    script_two_outputs(u"out-b");
    GetParam().lose(fake_, session);
    std::this_thread::sleep_for(200ms);  // time lost
    ASSERT_TRUE(wait_for_state(session, SessionState::running));
    fake_.queue_packet(packet_of(std::vector<std::int16_t>{16384, -16384}, 1));

    // The gap is known only when the first packet after the loss arrives, since that packet ends
    // it. The lambda waits for this and then returns a copy of the list.
    const std::vector<CaptureGap> gaps = [&] {
        const auto deadline = Clock::now() + 10s;
        while (session.gaps().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return session.gaps();
    }();
    ASSERT_EQ(1u, gaps.size());
    EXPECT_EQ(1u, gaps[0].start_frame);
    // The pause of 200 ms is about 9600 frames at 48000 Hz. The lower bound of 7200 (150 ms)
    // leaves room for timing, and the upper one of 480000 (10 s) for a slow machine.
    EXPECT_GE(gaps[0].frames, 48000u * 150 / 1000);
    EXPECT_LE(gaps[0].frames, 48000u * 10);
    // The silence plus the one new frame, two samples to a frame. With a gap of 9600 that is 19202
    // samples, of which the first 19200 must be zero.
    const std::vector<float> after = read_samples(session, 2 * (gaps[0].frames + 1));
    ASSERT_EQ(2 * (gaps[0].frames + 1), after.size());
    for (std::size_t i = 0; i + 2 < after.size(); ++i) ASSERT_EQ(0.0f, after[i]) << i;
    EXPECT_EQ(0.5f, after[after.size() - 2]);  // read as 16-bit: the new device's format
    EXPECT_EQ(-0.5f, after[after.size() - 1]);
    // Silence put in for lost time counts as captured, so frame numbers stay true to the timeline.
    EXPECT_EQ(2 + gaps[0].frames, session.frames_captured());

    // The reopened capture stream (the last loopback one) asked for the new device's format.
    const std::vector<fake::InitializeCall> captures = loopback_captures();
    ASSERT_EQ(2u, captures.size());
    EXPECT_EQ(WAVE_FORMAT_PCM, captures.back().format.wFormatTag);
    EXPECT_NE(0u, captures.back().stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    // A single recording leaves how often its data comes to the platform.
    for (const fake::InitializeCall& capture : captures) EXPECT_EQ(0, capture.periodicity);
}

INSTANTIATE_TEST_SUITE_P(
    Reopens, SourceReopened,
    ::testing::Values(
        ReopenCase{"device_invalidated",
                   [](fake::FakeAudio& fake, CaptureSession&) {
                       // The number of the next call: this call fails and later ones work, so the
                       // reopened stream is not lost again.
                       fake.fail(Op::GetNextPacketSize, fake.call_count(Op::GetNextPacketSize) + 1,
                                 AUDCLNT_E_DEVICE_INVALIDATED);
                       fake.signal_events();
                   }},
        ReopenCase{"default_device_changed",
                   [](fake::FakeAudio&, CaptureSession& session) { session.default_device_changed(); }},
        ReopenCase{"default_device_told_by_the_platform",
                   [](fake::FakeAudio& fake, CaptureSession&) { fake.change_default_endpoint(eRender, u"out-b"); }},
        ReopenCase{"server_back_within_the_timeout",
                   [](fake::FakeAudio& fake, CaptureSession&) {
                       fake.fail(Op::GetNextPacketSize, fake.call_count(Op::GetNextPacketSize) + 1,
                                 AUDCLNT_E_SERVICE_NOT_RUNNING);
                       // The count is read once and both failures are placed relative to it. The
                       // first two attempts to reopen fail and the third succeeds, which at 5 ms
                       // between attempts is well within the 300 ms allowed.
                       const int created = fake.call_count(Op::CoCreateInstance);
                       fake.fail(Op::CoCreateInstance, created + 1, AUDCLNT_E_SERVICE_NOT_RUNNING);
                       fake.fail(Op::CoCreateInstance, created + 2, AUDCLNT_E_SERVICE_NOT_RUNNING);
                       fake.signal_events();
                   }}),
    case_name<ReopenCase>);

// 100-ns units of the steady clock, as a capture client gives a packet's time.
UINT64 counter_units(Clock::time_point at) {
    // Nanoseconds divided by 100, so one second becomes 10,000,000 units; this is why the tests
    // divide by 1e7 to get seconds back.
    return static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 100);
}

// The time a capture client gives for a packet's first frame is the session's, unless
// it flags that time unreliable; then the time of reading stands in. The given time
// lies far from the reading (as a device's clock may): the two cannot be confused.
struct PacketTimeCase {
    const char* name;
    DWORD flags;
    bool time_is_the_clients;
};

void PrintTo(const PacketTimeCase& packet_time, std::ostream* out) { *out << packet_time.name; }

class PacketTime : public CaptureSessionTest, public ::testing::WithParamInterface<PacketTimeCase> {};

TEST_P(PacketTime, GivesTheSessionsStartTime) {
    CaptureSession session(quick_settings());
    const auto before_start = Clock::now();
    session.start();
    fake::Packet packet = packet_of(std::vector<float>{0.5f, -0.5f}, 1, GetParam().flags);
    packet.qpc_position = counter_units(before_start - 100s);
    fake_.queue_packet(packet);
    ASSERT_EQ((std::vector<float>{0.5f, -0.5f}), read_samples(session, 2));
    const auto after_read = Clock::now();
    ASSERT_TRUE(session.start_time());
    if (GetParam().time_is_the_clients) {
        // Checked as an equality, not a range: the time given must pass through with no correction
        // by the session's own clock.
        EXPECT_DOUBLE_EQ(static_cast<double>(packet.qpc_position) / 1e7, *session.start_time());
    } else {
        EXPECT_LE(std::chrono::duration<double>(before_start.time_since_epoch()).count() - 1.0 / 48000,
                  *session.start_time());
        EXPECT_GE(std::chrono::duration<double>(after_read.time_since_epoch()).count(), *session.start_time());
    }
}

INSTANTIATE_TEST_SUITE_P(Times, PacketTime,
                         ::testing::Values(PacketTimeCase{"given", 0, true},
                                           PacketTimeCase{"flagged_unreliable", AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR,
                                                          false}),
                         case_name<PacketTimeCase>);

// After a source is lost and reopened, the silence standing for the time lost is as
// long as the packets' own times say, not as their reading does: here the device
// tells of a quarter of a second lost while the session read on at once.
TEST_F(CaptureSessionTest, TheTimeLostIsMeasuredByThePacketsTimes) {
    script_two_outputs(u"out-a");
    CaptureSession session(quick_settings());
    session.start();
    // The base lies 100 s in the past and the second packet's time is set from it, so the distance
    // between the two is fixed by the test, however fast it runs.
    const UINT64 first_at = counter_units(Clock::now() - 100s);
    fake::Packet first = packet_of(std::vector<float>{0.5f, -0.5f}, 1);
    first.qpc_position = first_at;
    fake_.queue_packet(first);
    ASSERT_EQ(2u, read_samples(session, 2).size());

    fake_.fail(Op::GetNextPacketSize, fake_.call_count(Op::GetNextPacketSize) + 1, AUDCLNT_E_DEVICE_INVALIDATED);
    fake_.signal_events();
    // Waits for the second capture stream first, because the state may still read `running` from
    // before the loss was noticed.
    const auto deadline = Clock::now() + 10s;
    while (loopback_captures().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(wait_for_state(session, SessionState::running));
    fake::Packet next = packet_of(std::vector<float>{0.25f, -0.25f}, 1);
    // 2,500,000 units of 100 ns are 0.25 s, or 12000 frames at 48000 Hz. The first packet covers
    // one of them, which leaves 11999 frames of silence.
    next.qpc_position = first_at + 2500000;  // 12000 frames after the first packet's first frame
    fake_.queue_packet(next);
    // 11999 frames of silence and the one frame of the second packet make 12000, so the last two
    // samples are that packet's.
    const std::vector<float> after = read_samples(session, 2 * 12000);
    ASSERT_EQ(2u * 12000, after.size());
    ASSERT_EQ(1u, session.gaps().size());
    EXPECT_EQ(1u, session.gaps()[0].start_frame);
    EXPECT_EQ(11999u, session.gaps()[0].frames);
    EXPECT_EQ(0.25f, after[after.size() - 2]);
}

// Where the platform moves the capture to a new default itself, or for a chosen device,
// the session listens to no notification and a new default reopens nothing.
struct StaysCase {
    const char* name;
    // True in the chosen-device case on purpose: naming a device must outweigh this setting.
    bool reopen_on_default_change;
    const char* device_id;
};

void PrintTo(const StaysCase& stays, std::ostream* out) { *out << stays.name; }

class SourceStays : public CaptureSessionTest, public ::testing::WithParamInterface<StaysCase> {};

TEST_P(SourceStays, WhenAnotherDeviceBecomesTheDefault) {
    script_two_outputs(u"out-a");
    SessionSettings settings = quick_settings();
    settings.reopen_on_default_change = GetParam().reopen_on_default_change;
    settings.source.device_id = GetParam().device_id;
    CaptureSession session(settings);
    session.start();
    // Checked before the default changes: the session must not have registered for notifications
    // at all, rather than receive them and ignore them.
    EXPECT_TRUE(fake_.notification_clients().empty());
    fake_.change_default_endpoint(eRender, u"out-b");
    fake_.queue_packet(packet_of(std::vector<float>{0.25f, -0.25f}, 1));
    EXPECT_EQ((std::vector<float>{0.25f, -0.25f}), read_samples(session, 2));
    EXPECT_TRUE(session.gaps().empty());
    EXPECT_EQ(SessionState::running, session.status().state);
    // One stream in all shows that the original was kept. A quick reopen could otherwise pass
    // unseen, as the packet would still arrive.
    EXPECT_EQ(1u, loopback_captures().size());
}

INSTANTIATE_TEST_SUITE_P(Stays, SourceStays,
                         ::testing::Values(StaysCase{"the_platform_follows_the_default", false, ""},
                                           StaysCase{"a_chosen_device", true, "out-a"}),
                         case_name<StaysCase>);

// A source reopened on a device of another format still delivers the session's: the
// platform is asked to convert.
class ReopenedOnAnotherFormat : public CaptureSessionTest, public ::testing::WithParamInterface<CaptureSource::Kind> {};

TEST_P(ReopenedOnAnotherFormat, KeepsTheSessionsFormat) {
    // The second output differs in both channel count and rate (mono, 44100 Hz), unlike the 16-bit
    // one of the other tests, whose own format was asked for on reopening. Here the session must
    // keep asking for its own.
    fake_.set_endpoints({{u"out-a", u"Speakers", eRender, float_stereo},
                         {u"out-c", u"Headset", eRender, fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32)}},
                        u"out-a", u"");
    SessionSettings settings = quick_settings();
    settings.source.kind = GetParam();
    // Recording an application needs a process to be named; the fake stands in for the platform,
    // so the number need not belong to a running one.
    if (GetParam() == CaptureSource::Kind::application) settings.source.process_id = 4321;
    CaptureSession session(settings);
    session.start();
    fake_.set_endpoints({{u"out-a", u"Speakers", eRender, float_stereo},
                         {u"out-c", u"Headset", eRender, fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32)}},
                        u"out-c", u"");
    session.default_device_changed();
    ASSERT_TRUE(wait_for_state(session, SessionState::running));
    const auto deadline = Clock::now() + 10s;
    while (loopback_captures().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const std::vector<fake::InitializeCall> calls = loopback_captures();
    ASSERT_EQ(2u, calls.size());
    const WAVEFORMATEX& asked = calls.back().format;
    // Float, stereo and 48000 Hz are the format the session started with. The conversion flag
    // checked below goes with it, since the device's own format is another.
    EXPECT_EQ(WAVE_FORMAT_IEEE_FLOAT, asked.wFormatTag);
    EXPECT_EQ(2, asked.nChannels);
    EXPECT_EQ(48000u, asked.nSamplesPerSec);
    EXPECT_NE(0u, calls.back().stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM);
    EXPECT_EQ(48000, session.sample_rate());
    EXPECT_EQ(2, session.channels());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReopenedOnAnotherFormat,
                         ::testing::Values(CaptureSource::Kind::output, CaptureSource::Kind::application),
                         [](const ::testing::TestParamInfo<CaptureSource::Kind>& info) {
                             // The parameter is a bare enum without a `name` member, so case_name
                             // can't serve here.
                             return std::string(info.param == CaptureSource::Kind::output ? "output" : "application");
                         });

// Keeps what a session writes; throws from the step named `fail_at`, if any.
class RecordingWriter final : public CapturedBlockWriter {
public:
    explicit RecordingWriter(std::string fail_at = "") : fail_at_(std::move(fail_at)) {}

    void begin(std::int32_t sample_rate, std::int32_t channels) override {
        // Runs before anything is stored, so a step that throws leaves no trace in the recorded
        // data.
        fail_if("begin");
        std::lock_guard<std::mutex> lock(mutex_);
        format_ = {sample_rate, channels};
    }
    void append(const float* samples, std::size_t frames) override {
        fail_if("append");
        std::lock_guard<std::mutex> lock(mutex_);
        // `frames` counts frames, not samples, so the length depends on the channel count from
        // begin(): 3 stereo frames are 6 floats. Before begin() the count is 0 and nothing would
        // be kept.
        samples_.insert(samples_.end(), samples, samples + frames * static_cast<std::size_t>(format_.second));
    }
    void finish() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted rather than flagged, so that a test can tell one call from two.
        ++finishes_;
    }

    std::pair<std::int32_t, std::int32_t> format() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return format_;
    }
    std::vector<float> samples() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    int finishes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishes_;
    }

private:
    void fail_if(const char* step) const {
        // The step's name goes into the text so that a test can find it in the session's message
        // and know that the writer's own words were passed on.
        if (fail_at_ == step) throw std::runtime_error(std::string("disk full at ") + step);
    }

    const std::string fail_at_;
    mutable std::mutex mutex_;
    std::pair<std::int32_t, std::int32_t> format_{0, 0};
    std::vector<float> samples_;
    int finishes_ = 0;
};

TEST_F(CaptureSessionTest, TheWriterGetsWhatTheReaderGetsGapsIncluded) {
    auto writer = std::make_shared<RecordingWriter>();
    SessionSettings settings = quick_settings();
    settings.writer = writer;
    CaptureSession session(settings);
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -0.5f}, 1));
    std::vector<float> read = read_samples(session, 2);
    fake_.fail(Op::GetNextPacketSize, fake_.call_count(Op::GetNextPacketSize) + 1, AUDCLNT_E_DEVICE_INVALIDATED);
    fake_.signal_events();
    // Serves twice: it is the time lost that becomes silence, and it lets the session notice the
    // loss before the next line looks for `running`.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(wait_for_state(session, SessionState::running));
    fake_.queue_packet(packet_of(std::vector<float>{0.25f, -0.25f}, 1));
    while (session.frames_captured() < 3) std::this_thread::sleep_for(1ms);
    // Stopping first means that nothing more can be added, so the reads below empty the queue and
    // both sides can be compared in full.
    session.stop();
    std::vector<float> rest;
    while (session.read(&rest, 0ms)) read.insert(read.end(), rest.begin(), rest.end());

    ASSERT_EQ(1u, session.gaps().size());
    // One frame before the gap and one after it, in stereo: a gap of 2400 frames would give 2 *
    // 2402 = 4804 samples.
    EXPECT_EQ(2 * (session.gaps()[0].frames + 2), read.size());
    EXPECT_EQ(read, writer->samples());
    EXPECT_EQ((std::pair<std::int32_t, std::int32_t>{48000, 2}), writer->format());
    EXPECT_EQ(1, writer->finishes());
}

TEST_F(CaptureSessionTest, AWriterThatFailsEndsTheSession) {
    {
        SessionSettings settings = quick_settings();
        settings.writer = std::make_shared<RecordingWriter>("begin");
        CaptureSession session(settings);
        try {
            session.start();
            FAIL() << "start did not throw";
        } catch (const CaptureFailure& failure) {
            EXPECT_EQ("file-failed", failure.status().reason);
            EXPECT_NE(std::string::npos, std::string(failure.what()).find("disk full at begin"));
        }
    }
    // begin() succeeds this time, so start() returns normally and the failure comes up on the
    // first packet, where the status is what reports it.
    auto writer = std::make_shared<RecordingWriter>("append");
    SessionSettings settings = quick_settings();
    settings.writer = writer;
    CaptureSession session(settings);
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -0.5f}, 1));
    ASSERT_TRUE(wait_for_state(session, SessionState::failed));
    EXPECT_EQ("file-failed", session.status().reason);
    EXPECT_NE(std::string::npos, session.status().message.find("disk full at append"));
    // Called before the count is checked, so the session has wound up by then. Stopping a failed
    // session must not finish the writer a second time.
    session.stop();
    EXPECT_EQ(1, writer->finishes());  // made whole up to the failure
}

TEST_F(CaptureSessionTest, ASessionThatKeepsNoBlocksStillWritesAndMeasures) {
    auto writer = std::make_shared<RecordingWriter>();
    SessionSettings settings = quick_settings();
    settings.writer = writer;
    settings.keep_blocks = false;
    CaptureSession session(settings);
    session.start();
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, -0.5f}, 1));
    while (session.frames_captured() < 1) std::this_thread::sleep_for(1ms);
    std::vector<float> samples;
    // False although a frame was captured: with `keep_blocks` off nothing is queued for a reader,
    // while the writer and the levels still get the data.
    EXPECT_FALSE(session.read(&samples, 20ms));
    EXPECT_FLOAT_EQ(0.5f, session.take_levels().peak);
    session.stop();
    EXPECT_EQ((std::vector<float>{0.5f, -0.5f}), writer->samples());
    EXPECT_TRUE(session.finished());
}

}  // namespace
}  // namespace kelvane
