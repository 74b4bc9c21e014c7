// The rule that mixes an application's streams, on queues made up here: the lead
// stream comes out unchanged, the others whole and in order, the clock paces silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "pulse/pulse_application_mix.h"

namespace {

using kelvane::platform::pulse::ApplicationStreams;
using kelvane::platform::pulse::lead_lapses_after;
using kelvane::platform::pulse::mix_application_packet;
using kelvane::platform::pulse::MixLimits;
using namespace std::chrono_literals;

const ApplicationStreams::Clock::time_point now = ApplicationStreams::Clock::now();

ApplicationStreams::Input input(std::vector<float> queued, bool delivered_lately) {
    ApplicationStreams::Input made;
    made.queued.assign(queued.begin(), queued.end());
    made.recording = true;
    made.last_data_at = delivered_lately ? now - 10ms : now - lead_lapses_after - 10ms;
    return made;
}

struct Mixed {
    std::size_t frames;
    std::vector<float> packet;
    bool silent;
};

Mixed mix(std::vector<ApplicationStreams::Input>& inputs, std::size_t clock_due, const MixLimits& limits) {
    Mixed mixed{0, {}, false};
    mixed.frames = mix_application_packet(inputs, clock_due, limits, now, &mixed.packet, &mixed.silent);
    mixed.packet.resize(mixed.frames * limits.channels);
    return mixed;
}

constexpr MixLimits mono{1, 2, 100, 1000};

TEST(PulseApplicationMixTest, TheLeadComesOutBitForBit) {
    const std::vector<float> played = {-0.0f, 1e-40f, 0.3f, -1.5f, 0.0f, 7.0f};
    std::vector<ApplicationStreams::Input> inputs = {input(played, true)};
    const Mixed mixed = mix(inputs, 0, MixLimits{2, 2, 100, 1000});
    EXPECT_EQ(3u, mixed.frames);
    EXPECT_FALSE(mixed.silent);
    ASSERT_EQ(played.size(), mixed.packet.size());
    EXPECT_EQ(0, std::memcmp(played.data(), mixed.packet.data(), played.size() * sizeof(float)));
    EXPECT_TRUE(inputs[0].queued.empty());
}

// The earliest stream that delivered lately leads; the others add what fits, and the
// rest waits for the next packet, so that nothing of them is skipped or repeated.
TEST(PulseApplicationMixTest, OtherStreamsAddWholeAndInOrder) {
    std::vector<ApplicationStreams::Input> inputs = {input({}, false), input({1, 2, 3, 4}, true),
                                                     input({10, 20}, true)};
    inputs[0].queued.assign({100, 200});  // lapsed: it does not lead, but adds
    Mixed first = mix(inputs, 0, mono);
    EXPECT_EQ((std::vector<float>{111, 222, 3, 4}), first.packet);

    inputs[1].queued.assign({5, 6, 7, 8});
    inputs[2].queued.assign({30, 40, 50, 60, 70});
    Mixed second = mix(inputs, 0, mono);
    EXPECT_EQ((std::vector<float>{35, 46, 57, 68}), second.packet);
    EXPECT_EQ((std::deque<float>{70}), inputs[2].queued);
}

TEST(PulseApplicationMixTest, WithoutALeadTheClockPacesSilence) {
    std::vector<ApplicationStreams::Input> none;
    EXPECT_EQ(0u, mix(none, 1, mono).frames) << "shorter than the fewest frames a packet holds";
    Mixed silence = mix(none, 5, mono);
    EXPECT_EQ(5u, silence.frames);
    EXPECT_TRUE(silence.silent);
    EXPECT_EQ(std::vector<float>(5, 0.0f), silence.packet);
    EXPECT_EQ(100u, mix(none, 500, mono).frames) << "at most the most frames a packet holds";

    // What a stream that lapsed still queues fills the clock's frames from the start.
    std::vector<ApplicationStreams::Input> lapsed = {input({0.5f, 0.5f}, false)};
    Mixed tail = mix(lapsed, 4, mono);
    EXPECT_EQ((std::vector<float>{0.5f, 0.5f, 0, 0}), tail.packet);
    EXPECT_FALSE(tail.silent);
}

// A stream that leads waits for its data rather than let the clock cut it.
TEST(PulseApplicationMixTest, ALeadWithoutDataYetHoldsThePacket) {
    std::vector<ApplicationStreams::Input> inputs = {input({}, true), input({1, 2, 3}, true)};
    EXPECT_EQ(0u, mix(inputs, 50, mono).frames);
    EXPECT_EQ(3u, inputs[1].queued.size());
}

TEST(PulseApplicationMixTest, AStreamThatOutpacesTheLeadKeepsItsNewestSamples) {
    std::vector<ApplicationStreams::Input> inputs = {input({1, 2}, true), input({1, 2, 3, 4, 5, 6, 7}, true)};
    mix(inputs, 0, MixLimits{1, 2, 100, 3});
    EXPECT_EQ((std::deque<float>{5, 6, 7}), inputs[1].queued);
}

}  // namespace
