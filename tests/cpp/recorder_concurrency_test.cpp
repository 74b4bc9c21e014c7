// Start, stop and destruction of recorders called from several threads at once, and
// the shutdown handler (stop_all_recordings) running while other threads create and
// destroy recorders. Run under ThreadSanitizer too: every shared member is reached
// under a lock or through an atomic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_recorder_impl.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using fake::FakeRecordingTest;

// What one call gave: its result or the text of what it threw.
template <class Call>
std::string outcome(Call call) {
    try {
        return "ok " + call();
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}

// Runs both calls at the same moment on two threads and returns their outcomes.
template <class First, class Second>
std::vector<std::string> together(First first, Second second) {
    std::atomic<int> ready{0};
    std::vector<std::string> outcomes(2);
    auto run = [&ready](auto call, std::string* out) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        *out = outcome(call);
    };
    std::thread a(run, first, &outcomes[0]);
    std::thread b(run, second, &outcomes[1]);
    a.join();
    b.join();
    return outcomes;
}

using RecorderConcurrency = FakeRecordingTest;

TEST_F(RecorderConcurrency, TwoStopsOfOneRecordingStopItOnce) {
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    for (int round = 0; round < 5; ++round) {
        recorder.start();
        auto stop = [&recorder] { return recorder.stop(); };
        auto outcomes = together(stop, stop);
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"error Not currently recording", "ok " + path("out.wav")}));
        EXPECT_FALSE(recorder.is_recording());
        auto bytes = test_io::read_bytes(path("out.wav"));
        ASSERT_EQ(bytes.size(), 44u);
        EXPECT_EQ(test_io::le32_at(bytes, 4), 36u) << "the file was not finalised exactly once";
    }
}

TEST_F(RecorderConcurrency, StopAndStartOfOneRecorderTakeTurns) {
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    for (int round = 0; round < 5; ++round) {
        recorder.start();
        auto outcomes = together([&recorder] { return recorder.stop(); },
                                 [&recorder] { return (recorder.start(), std::string("started")); });
        EXPECT_TRUE(outcomes[0] == "ok " + path("out.wav") || outcomes[0] == "error Not currently recording")
            << outcomes[0];
        EXPECT_TRUE(outcomes[1] == "ok started" || outcomes[1] == "error Already recording") << outcomes[1];
        // A start that waited for the stop starts a new recording.
        EXPECT_EQ(recorder.is_recording(), outcomes[1] == "ok started");
        if (recorder.is_recording()) recorder.stop();
    }
}

TEST_F(RecorderConcurrency, ShutdownHandlerWhileAnotherThreadDestroysRecorders) {
    std::atomic<bool> destroying{true};
    std::thread destroyer([this, &destroying] {
        for (int i = 0; i < 40; ++i) {
            auto recorder = std::make_unique<AudioRecorder>(path("r" + std::to_string(i % 3) + ".wav"), 48000, 2);
            recorder->start();
            if (i % 2) std::this_thread::yield();
            recorder.reset();  // stops it, unless the handler did
        }
        destroying.store(false);
    });
    int rounds = 0;
    while (destroying.load()) {
        stop_all_recordings();
        ++rounds;
    }
    destroyer.join();
    EXPECT_GT(rounds, 0);
    // Every file was finalised by whichever stopped it.
    for (int i = 0; i < 3; ++i) {
        auto bytes = test_io::read_bytes(path("r" + std::to_string(i) + ".wav"));
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(test_io::le32_at(bytes, 40), bytes.size() - 44);
    }
}

}  // namespace
}  // namespace kelvane
