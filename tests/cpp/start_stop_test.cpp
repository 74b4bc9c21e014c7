// Starting and stopping recordings against the fake backend: call order, what each
// failure leaves, the silent render stream, and the stop paths.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio_recorder_impl.h"
#include "platform_probes.h"
#include "recorder_seam.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using fake::FakeRecordingTest;
using fake::Op;
using fake::packet_of;
using fake::start_error;
using Names = std::vector<std::string>;

// The exact order in which destroyed() must list the interfaces once a full recording ends: the
// render side before the capture side, each service before the audio client it came from, then the
// device and the enumerator. The comparison is by sequence, so reordering the releases fails the
// tests that use it.
const Names full_release_order = {"render_client", "audio_client_2", "capture_client",
                                  "audio_client_1", "device",         "enumerator"};

using StartSequence = FakeRecordingTest;

TEST_F(StartSequence, OpensBothStreamsInOrderAndStopGivesEverythingBack) {
    // Asks for 22050 Hz mono, yet the seam reports 48000 Hz and two channels after the start: the
    // device's mix format takes the place of what the constructor was given.
    AudioRecorder recorder(path("out.wav"), 22050, 1);
    RecorderSeam seam(recorder);
    recorder.start();
    EXPECT_TRUE(recorder.is_recording());
    EXPECT_TRUE(seam.has_capture_thread());
    EXPECT_EQ(seam.sample_rate(), 48000);
    EXPECT_EQ(seam.channels(), 2);

    // The capture stream is already running when the second Activate is made on the same device,
    // so trouble with the silent stream comes too late to hinder capture. Polling calls are left
    // out because their number depends on how long the capture thread has run.
    EXPECT_EQ(fake_.calls_except_polling(),
              (Names{"CoCreateInstance", "enumerator.GetDefaultAudioEndpoint", "device.Activate",
                     "audio_client_1.GetMixFormat", "audio_client_1.Initialize", "audio_client_1.GetBufferSize",
                     "audio_client_1.GetService", "audio_client_1.Start", "device.Activate",
                     "audio_client_2.Initialize", "audio_client_2.GetService", "audio_client_2.GetBufferSize",
                     "render_client.GetBuffer", "render_client.ReleaseBuffer", "audio_client_2.Start"}));

    auto initialize = fake_.initialize_calls();
    ASSERT_EQ(initialize.size(), 2u);
    // The capture stream is the one initialized first, in loopback mode; the silent one comes
    // second and needs no flags.
    EXPECT_EQ(initialize[0].stream_flags, AUDCLNT_STREAMFLAGS_LOOPBACK);
    EXPECT_EQ(initialize[1].stream_flags, 0u);
    for (const auto& call : initialize) {
        EXPECT_EQ(call.share_mode, AUDCLNT_SHAREMODE_SHARED);
        EXPECT_EQ(call.buffer_duration, platform::reference_time_per_second);
        EXPECT_EQ(call.periodicity, 0);
        EXPECT_TRUE(call.session_guid_null);
        EXPECT_EQ(call.format.nSamplesPerSec, 48000u);
        EXPECT_EQ(call.format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    }
    // One buffer of silence, written as zero bytes over the whole buffer.
    EXPECT_EQ(fake_.released_render_frames(), 48000u);
    // A frame is two channels of 4-byte floats, 8 bytes, so 48000 frames make 384000 zero bytes.
    EXPECT_EQ(fake_.released_render_bytes(), std::vector<std::uint8_t>(48000 * 8, 0));

    EXPECT_EQ(recorder.stop(), path("out.wav"));
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(seam.has_capture_thread());
    EXPECT_EQ(fake_.destroyed(), full_release_order);
    EXPECT_EQ(fake_.over_releases(), 0);
    auto file = test_io::read_bytes(path("out.wav"));
    // No packet was queued, so the file is the bare 44-byte header: the RIFF size at offset 4
    // leaves out the first 8 bytes, giving 36, and the data size at offset 40 is 0.
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(test_io::le32_at(file, 4), 36u);
    EXPECT_EQ(test_io::le32_at(file, 40), 0u);
}

// One step of start() made to fail: the call number nth of op returns an error. The row with an
// empty message is different, as it arms no failure and uses an output path in a directory that
// does not exist.
struct StartFailure {
    const char* name;
    Op op;
    int nth;
    std::string message;  // "" for the path failure, whose message holds the path
    Names held;           // objects still referenced after the failure
    bool file_open;       // the output file was created and is still open
};

class StartFailures : public FakeRecordingTest, public ::testing::WithParamInterface<StartFailure> {};

// A failed start() does not clean up after itself: the interfaces acquired so far stay referenced,
// and so does the open file, until the next start() or the destructor. The first half of the test
// pins down what is left, the second half that a retry copes with it.
TEST_P(StartFailures, LeaveWhatTheyAcquiredAndTheNextStartRecovers) {
    const StartFailure& failure = GetParam();
    std::string output = path("out.wav");
    if (failure.message.empty()) {
        output = path("missing/out.wav");
    } else {
        fake_.fail(failure.op, failure.nth);
    }
    // Taken before the recorder does anything, so that the later check compares a difference and
    // is not upset by blocks that other code still holds.
    const long blocks_before = kelvane::probe::task_memory_blocks_outstanding();
    int callback_calls = 0;
    AudioRecorder recorder(output, 48000, 2);

    // Stays empty if start() does not throw. The expected text is never empty, so an unexpected
    // success fails the comparison below.
    std::string message;
    try {
        recorder.start([&callback_calls](const float*, std::size_t, int, double) { ++callback_calls; });
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, failure.message.empty() ? "Failed to open output file: " + output : failure.message);
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_TRUE(RecorderSeam(recorder).has_callback()) << "the new callback stays installed";
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), blocks_before) << "mix format freed once";
    // Compared as a sequence, so the names in a row must stand in the order alive() gives them;
    // the rows list them alphabetically.
    EXPECT_EQ(fake_.alive(), failure.held);
    EXPECT_EQ(std::filesystem::exists(output), failure.file_open);
    EXPECT_EQ(RecorderSeam(recorder).file_is_open(), failure.file_open);

    // A second start gives back every earlier reference exactly once and records a
    // complete file.
    if (failure.message.empty()) std::filesystem::create_directories(path("missing"));
    // Overwrites the armed failure with success, so the retry gets through the same step. The path
    // row armed nothing; its obstacle was removed by creating the directory.
    fake_.fail(failure.op, failure.nth, S_OK);
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    // Called without a callback on purpose: the one left installed by the failed start must not
    // receive this packet, which the zero count at the end confirms.
    recorder.start();
    // Stopping before the queue is empty could end the recording with the packet still unread, and
    // the size checks below would then fail.
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    EXPECT_EQ(fake_.over_releases(), 0);
    EXPECT_TRUE(fake_.alive().empty());
    auto file = test_io::read_bytes(output);
    // One stereo frame of 16-bit samples is 4 bytes, after the 44 bytes of header.
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(test_io::le32_at(file, 40), 4u);
    EXPECT_EQ(callback_calls, 0) << "start() replaced the callback";
}

// What is held from the activation of the capture stream's audio client until its capture client
// is obtained. The four steps in between fail with the same set.
const Names enumerator_device_client = {"audio_client_1", "device", "enumerator"};

// The rows follow the order of the steps in start(). The file is opened after the capture client
// is obtained and before the stream starts, so the last two rows hold the same objects but differ
// in file_open. Failures hit the first call of an operation, since the second belongs to the
// silent stream, whose failures are tested separately.
INSTANTIATE_TEST_SUITE_P(
    EachStep, StartFailures,
    ::testing::Values(
        StartFailure{"create_enumerator", Op::CoCreateInstance, 1, "Failed to create device enumerator", {}, false},
        StartFailure{"default_device", Op::GetDefaultAudioEndpoint, 1, "Failed to get default audio device",
                     {"enumerator"}, false},
        StartFailure{"activate", Op::Activate, 1, "Failed to activate audio client", {"device", "enumerator"},
                     false},
        StartFailure{"mix_format", Op::GetMixFormat, 1, "Failed to get mix format", enumerator_device_client, false},
        StartFailure{"initialize", Op::Initialize, 1, "Failed to initialize audio client (loopback mode)",
                     enumerator_device_client, false},
        StartFailure{"buffer_size", Op::GetBufferSize, 1, "Failed to get buffer size", enumerator_device_client,
                     false},
        StartFailure{"capture_client", Op::GetService, 1, "Failed to get capture client", enumerator_device_client,
                     false},
        StartFailure{"open_file", Op::Start, 0, "", {"audio_client_1", "capture_client", "device", "enumerator"},
                     false},
        StartFailure{"start_stream", Op::Start, 1, "Failed to start audio client",
                     {"audio_client_1", "capture_client", "device", "enumerator"}, true}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST_F(StartSequence, AlreadyRecordingChangesNothing) {
    std::atomic<int> first_calls{0};
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    recorder.start([&first_calls](const float*, std::size_t, int, double) { ++first_calls; });
    bool second_called = false;
    try {
        recorder.start([&second_called](const float*, std::size_t, int, double) { second_called = true; });
        ADD_FAILURE() << "second start succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Already recording");
    }
    // Queued only after the refused start, so its delivery shows which callback is installed: the
    // first must count it and the second must not.
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    EXPECT_EQ(first_calls.load(), 1);
    EXPECT_FALSE(second_called);
    // The refusal comes before any device work; a second enumerator would show here as a count of
    // 2.
    EXPECT_EQ(fake_.call_count(Op::CoCreateInstance), 1);
}

// A failure on the silent stream's side. Operations shared with the capture stream fail on their
// second call; RenderGetBuffer belongs to the silent stream alone, so its first call is the one to
// fail.
struct SilentStreamFailure {
    const char* name;
    Op op;
    int nth;
    bool render_client_held;
};

class SilentStreamFailures : public FakeRecordingTest, public ::testing::WithParamInterface<SilentStreamFailure> {};

TEST_P(SilentStreamFailures, NeverFailStart) {
    const SilentStreamFailure& failure = GetParam();
    fake_.fail(failure.op, failure.nth);
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    // Captured from before the start until after the stop, so output from the capture thread is
    // included too: the lost silent stream must not be reported on stderr.
    testing::internal::CaptureStderr();
    recorder.start();
    EXPECT_TRUE(recorder.is_recording());
    const RecorderSeam::Interfaces held = RecorderSeam(recorder).interfaces();
    // Both render pointers are kept or dropped together. A failure up to and including GetService
    // leaves neither, even though the audio client may already have existed by then.
    EXPECT_EQ(held.render_client != nullptr, failure.render_client_held);
    EXPECT_EQ(held.render_audio_client != nullptr, failure.render_client_held);
    recorder.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake_.over_releases(), 0);
    EXPECT_TRUE(fake_.alive().empty());
    // Stop stops only the streams that exist.
    EXPECT_EQ(fake_.call_count(Op::Stop), failure.render_client_held ? 2 : 1);
}

// In the last three rows the render client was obtained before the failure, so the stream is kept
// and stop() calls Stop on both clients, even where its Start failed. In the first three only the
// capture stream is left to stop.
INSTANTIATE_TEST_SUITE_P(EachStep, SilentStreamFailures,
                         ::testing::Values(SilentStreamFailure{"activate", Op::Activate, 2, false},
                                           SilentStreamFailure{"initialize", Op::Initialize, 2, false},
                                           SilentStreamFailure{"render_client", Op::GetService, 2, false},
                                           SilentStreamFailure{"buffer_size", Op::GetBufferSize, 2, true},
                                           SilentStreamFailure{"get_buffer", Op::RenderGetBuffer, 1, true},
                                           SilentStreamFailure{"start", Op::Start, 2, true}),
                         [](const ::testing::TestParamInfo<SilentStreamFailure>& info) { return info.param.name; });

TEST_F(StartSequence, SilentBufferFailureWritesNothingAndReleasesNothing) {
    fake_.fail(Op::RenderGetBuffer, 1);
    AudioRecorder recorder("", 48000, 2);
    recorder.start();
    recorder.stop();
    // A buffer that was never handed out must not be released. The silent stream is still started
    // without it, which makes the second Start call.
    EXPECT_EQ(fake_.call_count(Op::RenderReleaseBuffer), 0);
    EXPECT_EQ(fake_.call_count(Op::Start), 2);
}

// Takes the place of thread creation and throws the error that std::thread's constructor gives
// when the system cannot supply another thread.
std::unique_ptr<std::thread> refuse_thread(AudioRecorder::Impl*, PacketConversion) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(StartSequence, RecordingWithoutCaptureThreadAfterThreadCreationFails) {
    CaptureThreadFactory previous = set_capture_thread_factory(&refuse_thread);
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    const long blocks_before = kelvane::probe::task_memory_blocks_outstanding();
    try {
        recorder.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    }
    // Put back straight after the start, because the factory is not tied to one recorder and later
    // tests need real capture threads.
    set_capture_thread_factory(previous);
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), blocks_before);
    // The recorder already counts as recording when the thread is created, so the exception leaves
    // a recording that captures nothing, refuses another start and has to be ended with stop().
    EXPECT_TRUE(recorder.is_recording());
    EXPECT_FALSE(RecorderSeam(recorder).has_capture_thread());
    EXPECT_EQ(start_error(recorder), "Already recording");

    EXPECT_EQ(recorder.stop(), path("out.wav"));
    EXPECT_FALSE(recorder.is_recording());
    // No render client or second audio client appears: the thread is created before the silent
    // stream is opened, so the exception skipped that part.
    EXPECT_EQ(fake_.destroyed(), (Names{"capture_client", "audio_client_1", "device", "enumerator"}));
    auto file = test_io::read_bytes(path("out.wav"));
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(test_io::le32_at(file, 4), 36u);
}

using StopSequence = FakeRecordingTest;

TEST_F(StopSequence, OnlyWhileRecording) {
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    // The first round stops a recorder that never started; the second stops one whose recording
    // has already been finished.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            recorder.stop();
            ADD_FAILURE() << "stop succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Not currently recording");
        }
        if (attempt == 0) {
            recorder.start();
            recorder.stop();
        }
    }
}

TEST_F(StopSequence, SecondRecordingReplacesTheFirst) {
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    fake_.queue_packet(packet_of(std::vector<float>(8, 0.5f), 4));
    recorder.start();
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    // Four stereo frames of 16-bit samples make 16 bytes. The shorter second recording must then
    // leave 48 bytes in all, which shows that the file is truncated and not overwritten in place
    // or appended to.
    EXPECT_EQ(test_io::read_bytes(path("out.wav")).size(), 44u + 16u);

    fake_.queue_packet(packet_of(std::vector<float>{-0.5f, -0.5f}, 1));
    recorder.start();
    EXPECT_TRUE(recorder.is_recording());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    auto file = test_io::read_bytes(path("out.wav"));
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(test_io::le32_at(file, 40), 4u);
    EXPECT_EQ(test_io::le32_at(file, 4), 40u);
    // -0.5 times 32767 is -16383.5, and the fraction is dropped toward zero.
    EXPECT_EQ(test_io::wav_samples(file), (std::vector<std::int16_t>{-16383, -16383}));
}

TEST_F(StopSequence, EmptyPathWritesNothingAndReturnsEmpty) {
    AudioRecorder recorder("", 48000, 2);
    std::atomic<int> calls{0};
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    recorder.start([&calls](const float*, std::size_t, int, double) { ++calls; });
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    // Without a path the audio still reaches the callback; only the file is left out, and stop()
    // has no path to return.
    EXPECT_EQ(recorder.stop(), "");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

// The inner block ends the recorder's life without a stop(), so the destructor has to do the same
// work: take the streams down in the usual order and fill in the header sizes.
TEST_F(StopSequence, DestructionWhileRecordingFinalizesTheFile) {
    {
        AudioRecorder recorder(path("out.wav"), 48000, 2);
        fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
        recorder.start();
        ASSERT_TRUE(fake_.wait_until_drained(5000));
    }
    EXPECT_EQ(fake_.destroyed(), full_release_order);
    auto file = test_io::read_bytes(path("out.wav"));
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(test_io::le32_at(file, 40), 4u);
}

TEST_F(StopSequence, FailedWriteIsReportedAfterEverythingIsReleased) {
    // This device can be opened but refuses written data as if the disk were full, so start()
    // succeeds and the failure surfaces in stop().
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    AudioRecorder recorder("/dev/full", 48000, 2);
    recorder.start();
    try {
        recorder.stop();
        ADD_FAILURE() << "stop reported success";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to write output file: /dev/full");
    }
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_FALSE(RecorderSeam(recorder).file_is_open());
    EXPECT_EQ(fake_.destroyed(), full_release_order);
    EXPECT_EQ(start_error(recorder), "");  // the recorder can record again
    // The second recording meets the same full device, so its stop() throws as well, and this also
    // ends the recording before the recorder is destroyed.
    EXPECT_THROW(recorder.stop(), std::runtime_error);
}

// A callback that stops its own recorder gets the join's system error; the recording
// is then finished by whatever comes next.
class StopFromCallback : public FakeRecordingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StopFromCallback, LeavesTheStopToTheNextCall) {
    const std::string next = GetParam();
    // Held by pointer so that the "destroy" case can end the recorder's life at a chosen point,
    // before the checks at the end.
    auto recorder = std::make_unique<AudioRecorder>(path("out.wav"), 48000, 2);
    std::atomic<bool> failed_with_deadlock{false};
    std::atomic<bool> start_refused{false};
    std::atomic<int> calls{0};
    AudioRecorder* self = recorder.get();
    recorder->start([&, self](const float*, std::size_t, int, double) {
        // Only the first call tries to stop and restart; a later one must not repeat the attempt.
        if (++calls > 1) return;
        try {
            self->stop();
        } catch (const std::system_error& error) {
            // The callback runs on the capture thread, so stop() would have that thread join
            // itself, which the standard library reports as a deadlock.
            failed_with_deadlock = error.code() == std::errc::resource_deadlock_would_occur;
        }
        // Nor can it start again from here: that would replace the running callback.
        try {
            self->start();
        } catch (const std::system_error& error) {
            start_refused = error.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    // Queued once start has returned: a stop must not overlap the start.
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    EXPECT_TRUE(failed_with_deadlock.load());
    EXPECT_TRUE(start_refused.load());
    // The failed stop() has already ended the recording state, although the thread is not yet
    // joined and the file not yet finished.
    EXPECT_FALSE(recorder->is_recording());

    if (next == "stop") {
        // Although is_recording() is false, this does not throw "Not currently recording": the
        // interrupted stop is still pending, and this call completes it and returns the path.
        EXPECT_EQ(recorder->stop(), path("out.wav"));
    } else if (next == "start") {
        // Queued once start has returned: the stopped recording's capture thread may
        // still be in its loop until then, and would take the packet itself.
        recorder->start();
        fake_.queue_packet(packet_of(std::vector<float>{-0.5f, -0.5f}, 1));
        ASSERT_TRUE(fake_.wait_until_drained(5000));
        recorder->stop();
        EXPECT_EQ(fake_.over_releases(), 0);
    }
    // For "destroy" this is what finishes the interrupted stop; in the other two cases the
    // recording is already complete.
    recorder.reset();

    EXPECT_EQ(fake_.over_releases(), 0);
    EXPECT_TRUE(fake_.alive().empty());
    auto file = test_io::read_bytes(path("out.wav"));
    // One frame in each case: "stop" and "destroy" keep the packet whose callback called stop(),
    // while "start" replaces the file and writes its own single packet.
    ASSERT_EQ(file.size(), 48u);
    EXPECT_EQ(test_io::le32_at(file, 40), 4u);
    EXPECT_EQ(test_io::le32_at(file, 4), 40u);
}

INSTANTIATE_TEST_SUITE_P(Then, StopFromCallback, ::testing::Values("stop", "start", "destroy"));

TEST_F(StopSequence, RecorderDestroyedByItsOwnCallback) {
    auto* recorder = new AudioRecorder(path("out.wav"), 48000, 2);
    std::atomic<bool> destroyed{false};
    recorder->start([&, recorder](const float*, std::size_t, int, double) {
        // The exchange lets only the first call delete. The second packet may still reach the
        // callback, and a second delete would free the recorder twice.
        if (!destroyed.exchange(true)) delete recorder;
    });
    // Queued once start has returned: the recorder is not to be destroyed under it.
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    fake_.queue_packet(packet_of(std::vector<float>{0.25f, 0.25f}, 1));
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    // With the recorder gone there is nothing left to stop or join, so the test polls until the
    // interfaces are released, for at most 400 intervals.
    for (int i = 0; i < 400 && !fake_.alive().empty(); ++i) Sleep(capture_poll_interval_ms);
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(fake_.alive().empty());
    EXPECT_EQ(fake_.over_releases(), 0);
    // The packet whose callback destroyed the recorder is still written.
    auto file = test_io::read_bytes(path("out.wav"));
    // The second packet may or may not be written, so the file has 48 or 52 bytes; the data size
    // in the header must match, with 4 or 8.
    ASSERT_GE(file.size(), 48u);
    EXPECT_EQ(test_io::le32_at(file, 40), file.size() - 44);
    EXPECT_EQ(test_io::wav_samples(file).front(), 16383);
}

}  // namespace
}  // namespace kelvane
