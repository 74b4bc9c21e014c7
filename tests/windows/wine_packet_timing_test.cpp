// What the machine's real Core Audio tells of each captured packet's time: the device
// position and the performance-counter time that IAudioCaptureClient::GetBuffer gives
// with it, on the default output's loopback opened as a capture session opens it. The
// session takes that time, in 100-ns units, for steady-clock seconds (both sides of a
// call are put on one timeline by it): the steady clock of this build must then count
// the performance counter, and a time the platform gives must lie before the packet was
// read. Prints what the platform gave (under Wine: see scripts/test_windows.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "audio_platform.h"
#include "session_source.h"

namespace kelvane {
namespace {

void note(const std::string& text) { std::cout << "note: " << text << std::endl; }

// The performance counter now, in 100-ns units.
double counter_now() {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) * 1e7 / static_cast<double>(frequency.QuadPart);
}

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() * 1e7;
}

struct PacketTime {
    UINT32 frames;
    DWORD flags;
    UINT64 device_position;
    UINT64 counter_position;
    double read_at;  // the performance counter when GetBuffer returned, 100-ns units
};

class ComApartment {
public:
    ComApartment() : joined_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(joined_)) CoUninitialize();
    }

private:
    HRESULT joined_;
};

TEST(PacketTiming, TheSteadyClockCountsThePerformanceCounter) {
    // Read in both orders, so that the gap between two reads bounds the difference.
    const double counter_before = counter_now();
    const double steady = steady_now();
    const double counter_after = counter_now();
    note("steady clock minus performance counter: " + std::to_string((steady - counter_before) / 1e4) + " ms");
    EXPECT_LE(counter_before - 10000.0, steady);  // 1 ms
    EXPECT_GE(counter_after + 10000.0, steady);
}

TEST(PacketTiming, TheLoopbacksPacketsTellWhenTheyWereCaptured) {
    ComApartment apartment;
    CaptureSource output;
    OpenFailure failure;
    std::unique_ptr<SessionSource> source =
        SessionSource::open(output, nullptr, std::chrono::milliseconds(0), &failure);
    ASSERT_TRUE(source) << failure.reason << ": " << failure.what;
    const double rate = source->format().sample_rate;

    std::vector<PacketTime> packets;
    const double until = counter_now() + 4e7;  // four seconds
    while (counter_now() < until) {
        WaitForSingleObject(source->event(), 200);
        UINT32 next = 0;
        while (SUCCEEDED(source->capture_client()->GetNextPacketSize(&next)) && next) {
            BYTE* data = nullptr;
            PacketTime packet{};
            const HRESULT got = source->capture_client()->GetBuffer(&data, &packet.frames, &packet.flags,
                                                                     &packet.device_position,
                                                                     &packet.counter_position);
            packet.read_at = counter_now();
            ASSERT_TRUE(SUCCEEDED(got)) << std::hex << got;
            if (got == AUDCLNT_S_BUFFER_EMPTY) break;
            source->capture_client()->ReleaseBuffer(packet.frames);
            packets.push_back(packet);
        }
    }
    ASSERT_GE(packets.size(), 10u);

    std::size_t timed = 0;
    std::size_t flagged = 0;
    double least_lag = 1e300;
    double most_lag = -1e300;
    // A straight line through (device position, time): its slope the rate the times
    // say, the distances from it the times' jitter.
    double sum_x = 0, sum_y = 0, sum_xx = 0, sum_xy = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const PacketTime& packet = packets[i];
        if (packet.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) ++flagged;
        if (packet.counter_position == 0 || (packet.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR)) continue;
        ++timed;
        const double lag = packet.read_at - static_cast<double>(packet.counter_position);
        least_lag = std::min(least_lag, lag);
        most_lag = std::max(most_lag, lag);
        const double x = static_cast<double>(packet.device_position - packets.front().device_position);
        const double y = static_cast<double>(packet.counter_position - packets.front().counter_position);
        sum_x += x;
        sum_y += y;
        sum_xx += x * x;
        sum_xy += x * y;
        if (i > 0) {
            EXPECT_EQ(packets[i - 1].device_position + packets[i - 1].frames, packet.device_position) << "packet " << i;
        }
        // A first frame is captured before the packet can be read.
        EXPECT_LE(static_cast<double>(packet.counter_position), packet.read_at) << "packet " << i;
        EXPECT_LE(lag, 1e7) << "packet " << i << " read a second or more after its capture";
    }
    note(std::to_string(packets.size()) + " packets in 4 s, " + std::to_string(timed) + " with a time, " +
         std::to_string(flagged) + " flagged TIMESTAMP_ERROR; first: " + std::to_string(packets.front().frames) +
         " frames at device position " + std::to_string(packets.front().device_position));
    if (timed > 2) {
        const double n = static_cast<double>(timed);
        const double slope = (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
        const double intercept = (sum_y - slope * sum_x) / n;
        double worst = 0, squares = 0;
        for (const PacketTime& packet : packets) {
            if (packet.counter_position == 0 || (packet.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR)) continue;
            const double x = static_cast<double>(packet.device_position - packets.front().device_position);
            const double y = static_cast<double>(packet.counter_position - packets.front().counter_position);
            const double residual = y - (intercept + slope * x);
            worst = std::max(worst, std::fabs(residual));
            squares += residual * residual;
        }
        note("read after their time: " + std::to_string(least_lag / 1e4) + " to " + std::to_string(most_lag / 1e4) +
             " ms; the times say " + std::to_string(1e7 / slope) + " frames per second (nominal " +
             std::to_string(rate) + "); off a straight line by " + std::to_string(std::sqrt(squares / n) / 1e4) +
             " ms RMS, " + std::to_string(worst / 1e4) + " ms at most");
    }
    EXPECT_EQ(packets.size(), timed) << "packets without a time: the session falls back on when it read them";
}

}  // namespace
}  // namespace kelvane
