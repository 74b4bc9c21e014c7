// A recorder inherited by the child of a fork: the child leaves it alone (no stop, no
// release, no file), and the parent's recording goes on whatever the child does.
#include "audio_recorder.h"
#include "recording_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvane::AudioRecorder;
using kelvane::fake::FakeRecordingTest;
using kelvane::fake::packet_of;

constexpr const char* inherited_refusal =
    "This recorder was made by the process this one was forked from, and records there: "
    "make a new recorder in this process";

// What the child found wrong, one bit per check; 0 when the recorder was left alone.
template <class Call>
int refused_as_inherited(Call call, int bit) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return std::string(error.what()) == inherited_refusal ? 0 : bit;
    }
    return bit;
}

int leave_inherited_recorder(AudioRecorder& recorder) {
    int wrong = refused_as_inherited([&recorder] { recorder.start(); }, 1);
    wrong |= refused_as_inherited([&recorder] { recorder.stop(); }, 2);
    if (recorder.is_recording()) wrong |= 4;
    // What a host's exit handler and the destruction of its objects do; either would
    // hang joining a capture thread that the child does not have, or stop the parent's
    // streams.
    kelvane::stop_all_recordings();
    recorder.~AudioRecorder();
    return wrong;
}

// The child's exit status, or -1 when it had to be killed after `timeout`.
int wait_for_child(pid_t child, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FakeRecordingTest, ChildOfAForkLeavesTheInheritedRecorderAlone) {
    const std::string out = path("out.wav");
    AudioRecorder recorder(out, 48000, 2);
    recorder.start();
    fake_.queue_packet(packet_of(std::vector<float>(2 * 100, 0.25f), 100));
    ASSERT_TRUE(fake_.wait_until_drained(5000));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(leave_inherited_recorder(recorder));
    EXPECT_EQ(wait_for_child(child, std::chrono::seconds(20)), 0);

    EXPECT_TRUE(recorder.is_recording());
    fake_.queue_packet(packet_of(std::vector<float>(2 * 100, -0.25f), 100));
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    EXPECT_EQ(recorder.stop(), out);
    const std::vector<std::int16_t> samples = kelvane::test_io::wav_samples(kelvane::test_io::read_bytes(out));
    ASSERT_EQ(samples.size(), 2u * 200u);
    EXPECT_EQ(samples.front(), static_cast<std::int16_t>(0.25f * 32767));
    EXPECT_EQ(samples.back(), static_cast<std::int16_t>(-0.25f * 32767));
}

}  // namespace
