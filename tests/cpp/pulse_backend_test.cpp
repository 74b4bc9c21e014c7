// The sound-server backend against private PulseAudio servers that this program starts
// through scripts/sound_server.sh, with the sinks listed in scripts/sound_server_sinks.txt,
// driven only through the COM-shaped operations the engine uses. Latencies and rates are
// printed; only generous sanity bounds are asserted.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "audio_recorder_impl.h"
#include "capture_thread.h"
#include "com_ref.h"
#include "endpoint_capture.h"
#include "packet_timing_fit.h"
#include "process_resources.h"
#include "sound_server.h"
#include "sound_server_test.h"
#include "test_signal.h"

namespace {

using namespace kelvane::test;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Asked for as the buffer duration wherever these tests initialize a stream themselves.
// REFERENCE_TIME counts units of 100 ns, so a stream at 48000 Hz has to report a buffer of 48000
// frames, which is why the checks compare the buffer size with nSamplesPerSec.
constexpr REFERENCE_TIME one_second = kelvane::platform::reference_time_per_second;
constexpr auto engine_poll_interval = std::chrono::milliseconds(kelvane::capture_poll_interval_ms);

// Goes through a floating-point duration, so fractions of a millisecond survive for the printed
// figures. Callers that want seconds divide the result by 1000.
double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// ---- The engine's sequences ----------------------------------------------------------

struct Endpoint {
    // Kept beside the device because some tests ask it for the default endpoint again later, once
    // while a capture is running and once after the server has died. As it is declared first, it
    // is released after the device.
    ComRef<IMMDeviceEnumerator> enumerator;
    ComRef<IMMDevice> device;
};

// What open_render fills in. Members are destroyed in reverse order, so the render service goes
// before the client it came from. buffer_frames stays 0 until the client has been initialized and
// asked for its size.
struct RenderStream {
    ComRef<IAudioClient> client;
    ComRef<IAudioRenderClient> render;
    UINT32 buffer_frames = 0;
};

// The ASSERT macros return from the function they stand in and not from the test, so a failure
// here does not stop the caller. Callers wrap the call in ASSERT_NO_FATAL_FAILURE; without that
// they would go on with an empty device. The same holds for open_loopback and open_render.
void open_endpoint(Endpoint* endpoint) {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                     endpoint->enumerator.put_void()));
    ASSERT_EQ(S_OK, endpoint->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, endpoint->device.put()));
}

// Up to, not including, Start.
void open_loopback(IMMDevice* device, CaptureStream* stream) {
    ASSERT_NO_FATAL_FAILURE(open_capture(device, AUDCLNT_STREAMFLAGS_LOOPBACK, stream));
    UINT32 buffer_frames = 0;
    ASSERT_EQ(S_OK, stream->client->GetBufferSize(&buffer_frames));
    // EXPECT and not ASSERT: a wrong size is reported, but the stream is open and the test can
    // still go on with it.
    EXPECT_EQ(stream->format.nSamplesPerSec, buffer_frames);  // one second
}

// Up to, not including, filling the buffer and Start.
void open_render(IMMDevice* device, const WAVEFORMATEX& format, RenderStream* stream) {
    ASSERT_EQ(S_OK, device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, stream->client.put_void()));
    // Stream flags of 0 make this a render stream, where AUDCLNT_STREAMFLAGS_LOOPBACK would make
    // it a recording. Initialize has to come before GetService and GetBufferSize, which both
    // answer AUDCLNT_E_NOT_INITIALIZED on a client that has not been through it.
    ASSERT_EQ(S_OK, stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, one_second, 0, &format, nullptr));
    ASSERT_EQ(S_OK, stream->client->GetService(IID_IAudioRenderClient, stream->render.put_void()));
    ASSERT_EQ(S_OK, stream->client->GetBufferSize(&stream->buffer_frames));
    EXPECT_EQ(format.nSamplesPerSec, stream->buffer_frames);
}

// ---- The fixture ---------------------------------------------------------------------

using PulseBackendTest = SoundServerTest;

// The mix format reported for a sink of each sample format, with the sink's own rate
// and channels.
struct ReportedFormat {
    const char* sample_format;
    WORD tag;
    WORD bits;
    // Passed on to find_pattern as the difference allowed between played and captured samples.
    // With 0, a byte comparison is made as well.
    double tolerance;  // 0: the signal must come back bit for bit
};

// s24le has no plain WAVEFORMATEX: its stream is asked as float32, which the server
// converts to and from 24 bits (about 1.2e-7 per step).
constexpr ReportedFormat reported_formats[] = {
    {"float32le", WAVE_FORMAT_IEEE_FLOAT, 32, 0},
    {"s16le", WAVE_FORMAT_PCM, 16, 0},
    {"s32le", WAVE_FORMAT_PCM, 32, 0},
    {"s24le", WAVE_FORMAT_IEEE_FLOAT, 32, 1e-6},
};

// Makes each sink of the table the default in turn, so that the default endpoint is that sink,
// then checks the reported format field by field. After that it plays a known signal into the sink
// with the server's own player and looks for its pattern in what loopback recorded.
TEST_F(PulseBackendTest, EachSinkFormatIsReportedAndItsMixComesBack) {
    for (const Sink& sink : sink_table()) {
        SCOPED_TRACE(sink.name);
        const ReportedFormat* expected = nullptr;
        for (const ReportedFormat& reported : reported_formats) {
            if (sink.sample_format == reported.sample_format) expected = &reported;
        }
        // A sink format that was added to the table without a row in reported_formats shows up as
        // a failure here instead of being passed over, and the remaining sinks are still tried.
        if (!expected) {
            ADD_FAILURE() << "no expected mix format for a " << sink.sample_format << " sink";
            continue;
        }
        ASSERT_TRUE(server().pactl("set-default-sink " + sink.name));
        Endpoint endpoint;
        ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
        CaptureStream loopback;
        ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));

        const WAVEFORMATEX& format = loopback.format;
        EXPECT_EQ(expected->tag, format.wFormatTag);
        EXPECT_EQ(sink.channels, format.nChannels);
        EXPECT_EQ(sink.rate, format.nSamplesPerSec);
        EXPECT_EQ(expected->bits, format.wBitsPerSample);
        // The size follows from the reported bits, not from the sink's own. A stereo s24le sink is
        // reported as 32-bit float, so a frame is 2 * 32 / 8 = 8 bytes and not 6. Multiplying
        // before dividing keeps the integer arithmetic exact.
        EXPECT_EQ(sink.channels * expected->bits / 8, format.nBlockAlign);
        EXPECT_EQ(sink.rate * sink.channels * expected->bits / 8, format.nAvgBytesPerSec);
        EXPECT_EQ(0, format.cbSize);
        // HasFailure looks at the whole test so far, not at this sink alone. Once something has
        // failed, this sink and the ones after it get the format checks but no playback, whose
        // result would say little when the format is already in doubt.
        if (testing::Test::HasFailure()) continue;

        // The three durations are in seconds and add up to the length of the signal, here 0.65 s.
        TestSignal signal = make_test_signal(format, 0.3, 0.25, 0.1);
        std::string path = server().directory() + "/signal.raw";
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the player opens it; a named stream still open at that point
        // could leave the player a shortened file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(signal.bytes.data()), static_cast<std::streamsize>(signal.bytes.size()));

        // The recording has to run before the player starts, or the beginning of the signal could
        // be played with nobody recording it.
        ASSERT_EQ(S_OK, loopback.client->Start());
        CaptureLoop capture(loopback.capture.get(), format);
        EXPECT_TRUE(server().play(sink.name, pacat_format_options(format, sink.channel_map), path, 250));
        std::this_thread::sleep_for(200ms);  // what was played reaches the monitor
        // Polling ends before the stream is stopped and before the results are read, so the loop
        // makes no call on a stopped stream and the captured bytes no longer grow while they are
        // searched.
        capture.finish();
        EXPECT_EQ(S_OK, loopback.client->Stop());

        ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
        EXPECT_EQ(0, capture.announced_size_mismatches());
        EXPECT_EQ(0, capture.position_mismatches());
        EXPECT_EQ(0, capture.short_packets()) << "of " << capture.packets() << " packets";
        // The result is a frame index into the capture, not a byte offset, hence the
        // multiplication by nBlockAlign where it is used below. It is empty when the pattern does
        // not occur, so it is asserted before it is dereferenced.
        std::optional<std::size_t> found = find_pattern(format, capture.bytes(), &signal.bytes[signal.pattern_offset],
                                                        signal.pattern_size, expected->tolerance);
        ASSERT_TRUE(found) << "the pattern is not in the " << capture.frames() << " captured frames";
        if (expected->tolerance == 0) {
            // Compares bytes and not sample values: 0.0f and -0.0f are equal as floats but differ
            // here. That is what coming back bit for bit means for the formats the server need not
            // convert.
            EXPECT_EQ(0, std::memcmp(&capture.bytes()[*found * format.nBlockAlign],
                                     &signal.bytes[signal.pattern_offset], signal.pattern_size));
        }
        std::printf("[ figures  ] %s: pattern found at frame %zu of %llu captured\n", sink.name.c_str(), *found,
                    static_cast<unsigned long long>(capture.frames()));
    }
}

// Whether the server lists the render stream ("kelvane silence") as corked; nothing
// when it lists no such stream or pactl fails.
std::optional<bool> render_stream_corked(const SoundServer& server) {
    // Reads the text that pactl prints, one block for each sink input, and remembers the corked
    // state of the block it is in until the stream's name turns up in that block.
    std::string listing;
    if (run_shell("PULSE_SERVER=" + server.address() + " pactl list sink-inputs", &listing) != 0) return std::nullopt;
    std::istringstream lines(listing);
    std::optional<bool> corked;  // of the sink input being read
    for (std::string line; std::getline(lines, line);) {
        // A new block begins, so the state of the previous stream is forgotten. Otherwise a block
        // without a Corked line would answer with its neighbour's state.
        if (line.rfind("Sink Input #", 0) == 0) corked.reset();
        if (line.find("Corked: yes") != std::string::npos) corked = true;
        if (line.find("Corked: no") != std::string::npos) corked = false;
        // Relies on pactl printing the Corked line of a block before its properties. If the name
        // came first, the state would still be empty here and the result would look as if the
        // stream were not listed.
        if (line.find("media.name = \"kelvane silence\"") != std::string::npos) return corked;
    }
    return std::nullopt;
}

// Renders a signal through the backend into the same endpoint that loopback records, and expects
// the pattern back exactly. It does so in both orders of filling and starting, since the two reach
// the server by different routes: one starts with sound already in the buffer, the other gets its
// sound while running.
TEST_F(PulseBackendTest, RenderClientPlaysIntoTheSinkThatLoopbackRecords) {
    // A stream given only silence is not played (the server would cut every block of
    // the sink's monitor where its silence meets the others' data); sound makes it play.
    struct Case {
        const char* name;
        bool silence_first;  // silence, Start, then the sound; else the sound, then Start
    };
    for (const Case& c : {Case{"sound, then Start", false}, Case{"silence, Start, then sound", true}}) {
        SCOPED_TRACE(c.name);
        Endpoint endpoint;
        ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
        CaptureStream loopback;
        ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
        RenderStream render;
        // Rendering in the loopback's own format gives both streams the same frame size and sample
        // type, so what was written can be compared byte for byte with what was captured.
        ASSERT_NO_FATAL_FAILURE(open_render(endpoint.device.get(), loopback.format, &render));

        const WAVEFORMATEX& format = loopback.format;
        // 0.3 + 0.25 + 0.45 = 1.0 s, the length of the buffer. At 48000 Hz with 8-byte frames that
        // is 384000 bytes. The check below matters because write_sound copies the whole signal
        // into a block lent for exactly buffer_frames frames.
        TestSignal signal = make_test_signal(format, 0.3, 0.25, 0.45);  // one second: the whole buffer
        ASSERT_EQ(signal.bytes.size(), render.buffer_frames * std::size_t{format.nBlockAlign});
        // The asserts inside return from the lambda and not from the test, so each call is wrapped
        // in ASSERT_NO_FATAL_FAILURE.
        auto write_sound = [&] {
            BYTE* data = nullptr;
            // Asks for the whole buffer at once. In the second case a tenth of it was filled with
            // silence 200 ms earlier, and the request must succeed all the same, so that silence
            // may no longer take up room by then.
            ASSERT_EQ(S_OK, render.render->GetBuffer(render.buffer_frames, &data));
            ASSERT_NE(nullptr, data);
            std::memcpy(data, signal.bytes.data(), signal.bytes.size());
            ASSERT_EQ(S_OK, render.render->ReleaseBuffer(render.buffer_frames, 0));
        };
        ASSERT_EQ(S_OK, loopback.client->Start());
        CaptureLoop capture(loopback.capture.get(), format);
        if (c.silence_first) {
            // A tenth of the one-second buffer is 100 ms, 4800 frames at 48000 Hz.
            const UINT32 frames = render.buffer_frames / 10;
            BYTE* data = nullptr;
            ASSERT_EQ(S_OK, render.render->GetBuffer(frames, &data));
            // The silence is written as zero samples and released with flags 0, not with
            // AUDCLNT_BUFFERFLAGS_SILENT. The backend is thus told nothing and has to find out
            // from the data that there is nothing to hear.
            std::memset(data, 0, frames * std::size_t{format.nBlockAlign});
            ASSERT_EQ(S_OK, render.render->ReleaseBuffer(frames, 0));
            ASSERT_EQ(S_OK, render.client->Start());
            // Compared as an optional, so a stream missing from the server's list fails the check
            // too, instead of counting as not corked.
            EXPECT_EQ(std::optional<bool>(true), render_stream_corked(server())) << "silence is played";
            std::this_thread::sleep_for(200ms);
            ASSERT_NO_FATAL_FAILURE(write_sound());
            // Checked directly after the write, without a wait: by the time ReleaseBuffer has
            // returned, the server must already list the stream as playing.
            EXPECT_EQ(std::optional<bool>(false), render_stream_corked(server())) << "sound is not played";
        } else {
            ASSERT_NO_FATAL_FAILURE(write_sound());
            ASSERT_EQ(S_OK, render.client->Start());
        }
        // The buffer holds one second of sound; the other 400 ms leave time for it to start and to
        // come back through the monitor.
        std::this_thread::sleep_for(1400ms);
        capture.finish();
        EXPECT_EQ(S_OK, render.client->Stop());
        EXPECT_EQ(S_OK, loopback.client->Stop());

        ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
        EXPECT_TRUE(exact_pattern(format, capture.bytes(), signal))
            << "the rendered pattern is not in the " << capture.frames() << " captured frames";
    }
}

// Counts the frames of a three-second recording and compares their duration with the steady clock.
// Nothing is played here, so it also shows that an idle sink still delivers frames at its full
// rate.
TEST_F(PulseBackendTest, CapturedFramesKeepPaceWithTheClock) {
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));

    // Taken before Start and read again after finish, so the elapsed time includes both calls and
    // tends to be a little longer than the recording. The tolerance below has to cover that as
    // well as the data in flight.
    Clock::time_point started = Clock::now();
    ASSERT_EQ(S_OK, loopback.client->Start());
    CaptureLoop capture(loopback.capture.get(), loopback.format);
    std::this_thread::sleep_for(3s);
    capture.finish();
    double elapsed_seconds = milliseconds(Clock::now() - started) / 1000;
    EXPECT_EQ(S_OK, loopback.client->Stop());

    ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
    // Asserted because the figures below dereference it. It is the delay of the first packet after
    // Start.
    ASSERT_TRUE(capture.first_packet_after_start());
    double captured_seconds = static_cast<double>(capture.frames()) / loopback.format.nSamplesPerSec;
    std::printf("[ figures  ] captured %llu frames = %.4f s in %.4f s elapsed (difference %+.1f ms, %ld polls, "
                "%llu silent frames); first packet %.2f ms after Start\n",
                static_cast<unsigned long long>(capture.frames()), captured_seconds, elapsed_seconds,
                (captured_seconds - elapsed_seconds) * 1000, capture.polls(),
                static_cast<unsigned long long>(capture.silent_frames()),
                milliseconds(*capture.first_packet_after_start()));
    // The server's clock and ours agree; what is still in flight at the end is small.
    EXPECT_NEAR(elapsed_seconds, captured_seconds, 0.15);
    EXPECT_EQ(0, capture.announced_size_mismatches());
    EXPECT_EQ(0, capture.position_mismatches());
    EXPECT_EQ(0, capture.short_packets()) << "of " << capture.packets() << " packets";
}

// What GetBuffer tells of each packet of a loopback recording: its device position
// counts the frames before it, and the time of its first frame comes from the
// stream's timing. Those times lie on a straight line against the position, whose
// slope is the stream's rate (the null sink runs on this machine's clock), and none
// lies after the packet was read. The scatter about that line is printed: it is what
// placing one recording against another rests on.
TEST_F(PulseBackendTest, PacketTimesFollowTheFramesOnTheStreamsClock) {
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    // Held as a double because it is multiplied with the slope of the fitted line, which is in
    // seconds per frame. For a stream that runs exactly at its rate the product is 1.
    const double rate = loopback.format.nSamplesPerSec;
    ASSERT_EQ(S_OK, loopback.client->Start());
    CaptureLoop capture(loopback.capture.get(), loopback.format);
    std::this_thread::sleep_for(10s);
    capture.finish();
    EXPECT_EQ(S_OK, loopback.client->Stop());
    ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
    EXPECT_EQ(0, capture.position_mismatches());

    // Fits two lines against the frame position: one through the times that GetBuffer gave, one
    // through the moments at which the packets were read. The second is there for comparison in
    // the printed figures; the bounds below rest on the first and on the wait between the two.
    const PacketTimingFit fit = fit_packet_times(capture.packet_timings());
    // The rate error is the inverse of slope * rate, less 1, in millionths. With slope * rate =
    // 0.9999 the frames take less time than they should, and 1 / 0.9999 - 1 gives about +100 ppm:
    // the stream runs fast. Residuals and waits are in seconds and are printed in milliseconds.
    std::printf("[ figures  ] %zu timed packets over %.1f s (%zu without a time): residual of the times against "
                "their line RMS %.3f ms, largest %.3f ms, the line's rate %+.0f ppm off the stream's (the times "
                "of reading: RMS %.3f ms, largest %.3f ms, %+.0f ppm); a packet read at least %.2f ms after its "
                "first frame\n",
                fit.timed, static_cast<double>(capture.frames()) / rate, fit.untimed, fit.given.rms * 1000,
                fit.given.largest * 1000, (1.0 / (fit.given.slope * rate) - 1.0) * 1e6, fit.reading.rms * 1000,
                fit.reading.largest * 1000, (1.0 / (fit.reading.slope * rate) - 1.0) * 1e6, fit.least_wait * 1000);
    // The timing is known once the first update has come, within the first packets.
    ASSERT_GE(fit.timed, 100u) << fit.untimed << " packets had no time";
    EXPECT_LE(fit.untimed, 3u);
    // Generous bounds: the times keep to the frames (no drift, no jumps), and each is a
    // moment past, not when the packet was read.
    EXPECT_NEAR(1.0, fit.given.slope * rate, 0.01);
    // In seconds, so no time may lie more than 100 ms off the line. A jump in the times would show
    // here even where the slope stays within its one per cent.
    EXPECT_LT(fit.given.largest, 0.1);
    EXPECT_GT(fit.least_wait, 0.0);
}

// Looks at packet sizes from both ends: polled far more often than data comes, the stream must not
// hand out fragments, and left unread for a while, it must not cut what has gathered into single
// periods.
TEST_F(PulseBackendTest, APacketIsAtLeastOnePeriodAndHoldsEverythingReadable) {
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    const WAVEFORMATEX& format = loopback.format;
    ASSERT_EQ(S_OK, loopback.client->Start());

    // Polled every millisecond, the stream still comes a period or more at a time.
    {
        // The loop lives in its own block so that its polling is over before the test calls the
        // same capture client itself. Two readers would take packets from each other, and the size
        // announced to one could be consumed by the other.
        CaptureLoop capture(loopback.capture.get(), format, 1ms);
        std::this_thread::sleep_for(1s);
        capture.finish();
        ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
        // The average is frames over rate over packets: 48000 frames at 48000 Hz in 100 packets
        // make 10 ms each. The condition keeps a run without packets from dividing by zero before
        // the check below reports it.
        std::printf("[ figures  ] polled every 1 ms for 1 s: %ld polls, %ld packets of %.1f ms on average\n",
                    capture.polls(), capture.packets(),
                    capture.packets() ? 1000.0 * capture.frames() / format.nSamplesPerSec / capture.packets() : 0.0);
        EXPECT_GT(capture.packets(), 0);
        EXPECT_EQ(0, capture.short_packets()) << "of " << capture.packets() << " packets";
        EXPECT_EQ(0, capture.announced_size_mismatches());
        EXPECT_EQ(0, capture.position_mismatches());
    }

    // What arrives while nobody reads comes as one packet, announced as such, not a
    // period at a time. How much of a stall one poll finds is bounded by what the
    // connection's transport holds (about 85 ms of this stream seen here); the rest
    // follows in the next polls.
    std::this_thread::sleep_for(300ms);
    UINT32 announced = 0;
    // The size has to be asked before GetBuffer so that the two can be compared: the packet must
    // hold exactly what was announced, even if more data came in between the calls.
    ASSERT_EQ(S_OK, loopback.capture->GetNextPacketSize(&announced));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(S_OK, loopback.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    ASSERT_EQ(S_OK, loopback.capture->ReleaseBuffer(frames));
    EXPECT_EQ(S_OK, loopback.client->Stop());
    std::printf("[ figures  ] after 300 ms unread: one packet of %.1f ms\n", 1000.0 * frames / format.nSamplesPerSec);
    EXPECT_EQ(announced, frames);
    // The bound is well below the 300 ms that went unread, since one poll finds no more than the
    // transport held. With a period of 480 frames the packet would need at least 1440.
    EXPECT_GE(frames, 3 * device_period_frames(format)) << "the packet holds only part of what arrived";
}

TEST_F(PulseBackendTest, RequestsFromAnotherThreadShareTheConnectionWithThePolls) {
    // The engine's order: the capture thread polls while the calling thread opens,
    // fills, starts and stops the silence stream on the same connection. Here that is
    // done over and over while the capture keeps pace with the clock.
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    Clock::time_point started = Clock::now();
    ASSERT_EQ(S_OK, loopback.client->Start());
    CaptureLoop capture(loopback.capture.get(), loopback.format);

    int cycles = 0;
    while (Clock::now() - started < 2s) {
        // Declared inside the loop, so each cycle ends by releasing its client and render service.
        // Opening and closing streams on the shared connection is thereby part of the load on the
        // polling thread.
        RenderStream render;
        ASSERT_NO_FATAL_FAILURE(open_render(endpoint.device.get(), loopback.format, &render));
        BYTE* data = nullptr;
        ASSERT_EQ(S_OK, render.render->GetBuffer(render.buffer_frames / 10, &data));
        // With the silent flag the contents of the block do not count, so nothing is written to
        // data.
        ASSERT_EQ(S_OK, render.render->ReleaseBuffer(render.buffer_frames / 10, AUDCLNT_BUFFERFLAGS_SILENT));
        ASSERT_EQ(S_OK, render.client->Start());
        ComRef<IMMDevice> device;
        // One more question to the server in each cycle, asked while the render stream is running.
        // The device it returns is dropped again at the end of the cycle.
        ASSERT_EQ(S_OK, endpoint.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
        ASSERT_EQ(S_OK, render.client->Stop());
        ++cycles;
    }
    std::this_thread::sleep_for(200ms);  // what the last requests held up arrives
    capture.finish();
    double elapsed_seconds = milliseconds(Clock::now() - started) / 1000;
    EXPECT_EQ(S_OK, loopback.client->Stop());

    ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
    double captured_seconds = static_cast<double>(capture.frames()) / loopback.format.nSamplesPerSec;
    std::printf("[ figures  ] %d request cycles on the test thread; captured %.4f s in %.4f s, %ld polls\n", cycles,
                captured_seconds, elapsed_seconds, capture.polls());
    EXPECT_GT(cycles, 1);
    // A request that kept the polls out for long, or lost data, would show as a gap between the
    // two durations. The 200 ms wait above lets data that was merely delayed arrive before the
    // count is taken.
    EXPECT_NEAR(elapsed_seconds, captured_seconds, 0.15);
    EXPECT_EQ(0, capture.announced_size_mismatches());
    EXPECT_EQ(0, capture.position_mismatches());
}

TEST_F(PulseBackendTest, ServerKilledMidCaptureFailsThePoll) {
    std::string error;
    // A server of this test's own, so that killing it leaves the fixture's server alone.
    // Declaration order matters: the streams are destroyed first, then the address override, then
    // the server.
    std::unique_ptr<SoundServer> doomed = SoundServer::start(&error);
    ASSERT_TRUE(doomed) << error;
    // Has to be in place before open_endpoint, because creating the enumerator is what connects to
    // the server.
    ServerAddressOverride address(doomed->address());

    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    RenderStream render;
    // Opened before the kill although it is not started, so that its calls can be tried on the
    // dead connection further down.
    ASSERT_NO_FATAL_FAILURE(open_render(endpoint.device.get(), loopback.format, &render));
    ASSERT_EQ(S_OK, loopback.client->Start());
    CaptureLoop capture(loopback.capture.get(), loopback.format);
    ASSERT_TRUE(eventually([&] { return capture.frames() > 0; }, 5s)) << "no data before the kill";

    Clock::time_point killed = Clock::now();
    ASSERT_TRUE(doomed->kill_hard());
    Clock::time_point exited = Clock::now();
    // Read once the process is gone, so the difference from the poll count at the failure tells
    // how many polls passed before the loss was noticed.
    long polls_at_exit = capture.polls();
    // A sanity bound only; the figure is printed.
    ASSERT_TRUE(eventually([&] { return capture.failed(); }, 2s)) << "the capture did not notice the dead server";
    capture.finish();

    // The loss must come out of the poll itself and with the code that Core Audio uses for a lost
    // device, since polling is the call a capture thread makes continually.
    EXPECT_STREQ("GetNextPacketSize", capture.failed_call());
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, capture.failure());
    std::printf("[ figures  ] after the kill: failure in %.2f ms (%.2f ms after the process was gone), "
                "at poll %ld after it was gone\n",
                milliseconds(capture.failed_at() - killed), milliseconds(capture.failed_at() - exited),
                capture.polls_at_failure() - polls_at_exit);

    // Everything else fails too, without blocking, and everything can still be released.
    UINT32 frames = 0;
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, loopback.capture->GetNextPacketSize(&frames));
    BYTE* data = nullptr;
    DWORD flags = 0;
    EXPECT_TRUE(FAILED(loopback.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr)));
    EXPECT_TRUE(FAILED(loopback.client->Stop()));
    // Still succeeds, as it merely lends a block to write into. The failure comes with
    // ReleaseBuffer, which hands the block over; code that checks GetBuffer alone would not notice
    // the dead server.
    ASSERT_EQ(S_OK, render.render->GetBuffer(render.buffer_frames, &data));
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, render.render->ReleaseBuffer(render.buffer_frames, AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_TRUE(FAILED(render.client->Start()));
    ComRef<IMMDevice> device;
    // The enumerator answers differently from the streams: they have lost their device, while here
    // there is no service left to ask. The out parameter has to stay empty.
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, endpoint.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
    EXPECT_FALSE(device);
}

// The server is frozen and not killed, so the connection stays open and no error arrives. Calls
// that need an answer can end only by their own time limit, and those that need none must not wait
// at all.
TEST_F(PulseBackendTest, ServerThatStopsAnsweringTurnsIntoTimeouts) {
    std::string error;
    std::unique_ptr<SoundServer> frozen = SoundServer::start(&error);
    ASSERT_TRUE(frozen) << error;
    ServerAddressOverride address(frozen->address());

    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    ASSERT_EQ(S_OK, loopback.client->Start());
    ASSERT_TRUE(frozen->freeze());

    // Polling needs no answer: it reports what has arrived, without blocking.
    UINT32 frames = 0;
    Clock::time_point polled = Clock::now();
    EXPECT_EQ(S_OK, loopback.capture->GetNextPacketSize(&frames));
    Clock::duration poll_took = Clock::now() - polled;

    Clock::time_point stopping = Clock::now();
    // Results and durations are stored now and checked after the thaw. An assertion that returned
    // at this point would leave the server frozen while the streams are being released.
    HRESULT stopped = loopback.client->Stop();
    Clock::duration stop_took = Clock::now() - stopping;

    ComRef<IMMDeviceEnumerator> enumerator;
    Clock::time_point creating = Clock::now();
    HRESULT created = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       enumerator.put_void());
    Clock::duration create_took = Clock::now() - creating;
    EXPECT_TRUE(frozen->thaw());

    std::printf("[ figures  ] frozen server: poll %.2f ms, Stop failed after %.0f ms, enumerator creation failed "
                "after %.0f ms\n",
                milliseconds(poll_took), milliseconds(stop_took), milliseconds(create_took));
    EXPECT_TRUE(FAILED(stopped));
    // The low half, 0x05B4, is 1460, the Win32 code for a timeout. It differs from the
    // AUDCLNT_E_SERVICE_NOT_RUNNING of a refused connection, so a caller can tell a server that
    // hangs from one that is absent.
    EXPECT_EQ(hresult_from_bits(0x800705B4u), created);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
    EXPECT_FALSE(enumerator);
    EXPECT_LT(poll_took, 1s);  // sanity bounds: each wait is bounded, none hangs
    EXPECT_LT(stop_took, 20s);
    EXPECT_LT(create_took, 20s);
}

TEST_F(PulseBackendTest, NoServerFailsAtOnce) {
    // Counted before the attempt and again after it: a failed connection has to give back whatever
    // threads and descriptors it opened on the way.
    std::size_t threads_before = thread_count();
    std::size_t descriptors_before = open_descriptor_count();
    // The directory exists but no socket of that name does, so connecting is refused immediately
    // and no time limit comes into play.
    ServerAddressOverride address("unix:" + server().directory() + "/no-such-socket");

    ComRef<IMMDeviceEnumerator> enumerator;
    Clock::time_point started = Clock::now();
    HRESULT created = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       enumerator.put_void());
    Clock::duration took = Clock::now() - started;
    std::printf("[ figures  ] with no server the enumerator creation failed in %.2f ms\n", milliseconds(took));

    // Refused, not timed out.
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, created);
    EXPECT_FALSE(enumerator);
    EXPECT_LT(took, 2s);  // sanity bound
    EXPECT_EQ(threads_before, thread_count());
    EXPECT_EQ(descriptors_before, open_descriptor_count());
}

TEST_F(PulseBackendTest, RecordingNotReadForSecondsLosesNothing) {
    // A process that stalls (stopped, swapped out, held up in a callback) reads
    // nothing for a while; what the sink played meanwhile is kept for it.
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    UINT32 buffer_frames = 0;
    ASSERT_EQ(S_OK, loopback.client->GetBufferSize(&buffer_frames));
    EXPECT_EQ(buffer_frames, loopback.format.nSamplesPerSec) << "the buffer reported is the one asked for";
    ASSERT_EQ(S_OK, loopback.client->Start());

    // 0.2 + 2.5 + 0.1 = 2.8 s, nearly three times the one-second buffer that the stream reports.
    // The test thus holds only if the recording is kept beyond the reported size.
    const TestSignal signal = make_test_signal(loopback.format, 0.2, 2.5, 0.1);
    const std::string path = server().directory() + "/stall.raw";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(signal.bytes.data()), static_cast<std::streamsize>(signal.bytes.size()));
    }
    // Nothing is read while the whole signal plays (about 2.8 s).
    ASSERT_TRUE(
        server().play(default_sink(), pacat_format_options(loopback.format, sink_named(default_sink()).channel_map),
                      path, 500));
    // Reading starts here, after the player has finished. The 300 ms that follow are for fetching
    // the backlog, which may take several polls, along with the last of the signal.
    CaptureLoop capture(loopback.capture.get(), loopback.format);
    std::this_thread::sleep_for(300ms);
    capture.finish();
    EXPECT_FALSE(capture.failed()) << capture.failed_call();
    std::printf("[ figures  ] %.2f s read after the stall\n",
                static_cast<double>(capture.frames()) / loopback.format.nSamplesPerSec);
    // A tolerance of 0 and a pattern that spans the stall: a single dropped stretch anywhere in it
    // would keep it from being found.
    EXPECT_TRUE(find_pattern(loopback.format, capture.bytes(), signal.bytes.data() + signal.pattern_offset,
                             signal.pattern_size, 0.0))
        << "part of what played during the stall is missing";
    EXPECT_EQ(S_OK, loopback.client->Stop());
}

TEST_F(PulseBackendTest, LoopbackFollowsTheDefaultSink) {
    Endpoint endpoint;
    ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
    ASSERT_EQ(S_OK, loopback.client->Start());
    CaptureLoop capture(loopback.capture.get(), loopback.format);
    ASSERT_TRUE(eventually([&] { return capture.frames() > 0; }, 5s));

    // Another sink, in another format, becomes the default; what plays there is
    // recorded, in the stream's own format.
    const Sink& other = sink_named("sink_f32_1ch_44k");
    // The file below holds raw floats, and the player reads it in the sink's own format. With
    // another sample type the same bytes would be a different sound.
    ASSERT_EQ("float32le", other.sample_format) << "the level below is played as float32";
    ASSERT_TRUE(server().pactl("set-default-sink " + other.name));
    std::this_thread::sleep_for(300ms);
    // Marks where the search begins, so that only frames captured after the switch can satisfy the
    // check. The wait before it gives the recording time to move to the new sink.
    const std::uint64_t frames_before = capture.frames();
    const std::string path = server().directory() + "/level.raw";
    {
        // Half a second of a constant 0.5: at 44100 Hz and one channel, 22050 samples or 88200
        // bytes. A level is looked for here, not an exact pattern, because the recording keeps its
        // own format and the sound may be converted on the way.
        std::vector<float> level(other.rate / 2 * other.channels, 0.5f);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(level.data()), static_cast<std::streamsize>(level.size() * 4));
    }
    ASSERT_TRUE(server().play(other.name, pacat_options(other), path));
    std::this_thread::sleep_for(200ms);
    capture.finish();
    EXPECT_FALSE(capture.failed()) << capture.failed_call();
    // The frame count is turned into a byte offset with the recording's block size, not the new
    // sink's, since the stream's format does not change when it follows the default.
    EXPECT_TRUE(holds_level(capture.bytes(), frames_before * loopback.format.nBlockAlign, 0.5f))
        << "the recording stayed on the old default sink";
    EXPECT_EQ(S_OK, loopback.client->Stop());
}

TEST_F(PulseBackendTest, LoopbackReleasedWhileTheDefaultSinkChanges) {
    // The follower's requests to the server may be under way when the client goes.
    const std::string sinks[] = {"sink_s16_2ch_44k", default_sink()};
    // Even rounds switch to the other sink and odd rounds back, so the sixth round leaves the
    // usual default in place. The wait grows from 0 to 5 ms to let the release meet the change at
    // different stages.
    for (int round = 0; round < 6; ++round) {
        Endpoint endpoint;
        ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
        CaptureStream loopback;
        ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
        ASSERT_EQ(S_OK, loopback.client->Start());
        ASSERT_TRUE(server().pactl("set-default-sink " + sinks[round % 2]));
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        // The count must drop to zero at once: a request still under way may not keep a reference
        // to the client. The capture service goes first because it belongs to the client.
        EXPECT_EQ(0u, loopback.capture.release());
        EXPECT_EQ(0u, loopback.client.release());
    }
}

// Runs a loopback recording and a silence stream side by side, then releases everything by hand.
// The reference counts are checked one by one, and the thread and descriptor counts are compared
// with those from before.
TEST_F(PulseBackendTest, FullCycleLeavesNoThreadDescriptorOrReference) {
    std::size_t threads_before = thread_count();
    std::size_t descriptors_before = open_descriptor_count();
    std::size_t threads_during = 0;
    {
        // The engine's whole cycle, released newest first.
        Endpoint endpoint;
        ASSERT_NO_FATAL_FAILURE(open_endpoint(&endpoint));
        CaptureStream loopback;
        ASSERT_NO_FATAL_FAILURE(open_loopback(endpoint.device.get(), &loopback));
        ASSERT_EQ(S_OK, loopback.client->Start());
        RenderStream silence;
        ASSERT_NO_FATAL_FAILURE(open_render(endpoint.device.get(), loopback.format, &silence));
        BYTE* data = nullptr;
        ASSERT_EQ(S_OK, silence.render->GetBuffer(silence.buffer_frames, &data));
        std::memset(data, 0, silence.buffer_frames * std::size_t{loopback.format.nBlockAlign});
        ASSERT_EQ(S_OK, silence.render->ReleaseBuffer(silence.buffer_frames, 0));
        ASSERT_EQ(S_OK, silence.client->Start());

        CaptureLoop capture(loopback.capture.get(), loopback.format);
        ASSERT_TRUE(eventually([&] { return capture.frames() > 0; }, 5s));
        // Taken while the capture loop is polling and both streams are running, the moment at
        // which a thread belonging to the connection would show.
        threads_during = thread_count();
        capture.finish();
        EXPECT_FALSE(capture.failed());

        EXPECT_EQ(S_OK, loopback.client->Stop());
        EXPECT_EQ(S_OK, silence.client->Stop());
        // Services go before their clients, and clients before the device and the enumerator. Each
        // must reach zero when its turn comes, so none may still be held by an object that was
        // released earlier.
        EXPECT_EQ(0u, silence.render.release());
        EXPECT_EQ(0u, silence.client.release());
        EXPECT_EQ(0u, loopback.capture.release());
        EXPECT_EQ(0u, loopback.client.release());
        EXPECT_EQ(0u, endpoint.device.release());
        EXPECT_EQ(0u, endpoint.enumerator.release());
    }
    std::printf("[ figures  ] threads %zu before, %zu while capturing, %zu after; descriptors %zu before, %zu after\n",
                threads_before, threads_during, thread_count(), descriptors_before, open_descriptor_count());
    // The test's capture loop is the only thread added: the connection has none of its own.
    EXPECT_EQ(threads_before + 1, threads_during);
    // Counted outside the block, after the last reference is gone. A connection that outlived its
    // enumerator would leave its descriptors open and fail the next check.
    EXPECT_EQ(threads_before, thread_count());
    EXPECT_EQ(descriptors_before, open_descriptor_count());
}

// A fresh endpoint for each misuse, with its loopback and render streams opened on
// demand.
struct MisuseStage {
    Endpoint endpoint;
    // Owns the client behind the raw pointers that the helpers return, so those stay valid as long
    // as the stage does.
    ComRef<IAudioClient> client;

    IAudioClient* fresh_client() {
        EXPECT_EQ(S_OK, endpoint.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()));
        return client.get();
    }
    // The flags choose the kind of stream: AUDCLNT_STREAMFLAGS_LOOPBACK for a recording, 0 for
    // rendering. It uses the client's own mix format, so that Initialize succeeds and the misuse
    // that follows is the one thing that can be refused.
    IAudioClient* initialized_client(DWORD stream_flags) {
        IAudioClient* fresh = fresh_client();
        WAVEFORMATEX format = mix_format(fresh);
        EXPECT_EQ(S_OK, fresh->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags, one_second, 0, &format, nullptr));
        return fresh;
    }
    // The service is owned by the caller's holder, and the client stays in the stage. Cases that
    // need both, such as asking for the buffer size, reach the client through the stage.
    template <class Service>
    Service* service(DWORD stream_flags, REFIID iid, ComRef<Service>* holder) {
        EXPECT_EQ(S_OK, initialized_client(stream_flags)->GetService(iid, holder->put_void()));
        return holder->get();
    }
    // A capture client that has a packet ready.
    IAudioCaptureClient* capture_with_data(ComRef<IAudioCaptureClient>* holder) {
        IAudioCaptureClient* capture = service(AUDCLNT_STREAMFLAGS_LOOPBACK, IID_IAudioCaptureClient, holder);
        EXPECT_EQ(S_OK, client->Start());
        UINT32 frames = 0;
        // Waits for a real packet, so that a later refusal is due to the order or size of the
        // calls and not to an empty buffer. The result is tested first because frames means
        // something only after a successful call.
        EXPECT_TRUE(eventually([&] { return SUCCEEDED(capture->GetNextPacketSize(&frames)) && frames > 0; }, 5s));
        return capture;
    }
};

// The block alignment is taken as given, not worked out from channels and bits, so that a case can
// pass one that disagrees. The byte rate follows from it: 48000 * 6 = 288000 for 24-bit stereo.
WAVEFORMATEX pcm_format(WORD tag, WORD channels, DWORD rate, WORD bits, WORD block_align) {
    return WAVEFORMATEX{tag, channels, rate, rate * block_align, block_align, bits, 0};
}

// One row of the table below: a call that sets up its own stage up to the misuse and returns the
// result of the misuse itself. Steps on the way there are checked with EXPECT, so a failed setup
// is not mistaken for the refusal.
struct Misuse {
    const char* what;
    std::function<HRESULT(MisuseStage&)> call;
    HRESULT expected;
};

TEST_F(PulseBackendTest, MisuseIsRefusedWithCoreAudiosErrorCodes) {
    const Misuse misuses[] = {
        {"enumerator of an unknown class",
         [](MisuseStage&) {
             ComRef<IUnknown> object;
             // An interface identifier stands in for the class identifier; it names no class that
             // could be created.
             return CoCreateInstance(IID_IAudioClient, nullptr, CLSCTX_ALL, IID_IUnknown, object.put_void());
         },
         REGDB_E_CLASSNOTREG},
        {"aggregated enumerator",
         [](MisuseStage& stage) {
             ComRef<IUnknown> object;
             // A non-null second argument asks for the object to become part of another one, which
             // is refused even though the class is known.
             return CoCreateInstance(CLSID_MMDeviceEnumerator, stage.endpoint.enumerator.get(), CLSCTX_ALL,
                                     IID_IUnknown, object.put_void());
         },
         CLASS_E_NOAGGREGATION},
        {"endpoint of both flows",
         [](MisuseStage& stage) {
             ComRef<IMMDevice> device;
             return stage.endpoint.enumerator->GetDefaultAudioEndpoint(eAll, eConsole, device.put());
         },
         E_NOTIMPL},
        {"endpoint of the communications role",
         [](MisuseStage& stage) {
             ComRef<IMMDevice> device;
             return stage.endpoint.enumerator->GetDefaultAudioEndpoint(eRender, eCommunications, device.put());
         },
         E_NOTIMPL},
        {"endpoint of an invalid flow",
         [](MisuseStage& stage) {
             ComRef<IMMDevice> device;
             // EDataFlow ends at eAll, which is 2, so 7 names no flow. This is an invalid
             // argument, unlike eAll above, which is valid but not implemented.
             return stage.endpoint.enumerator->GetDefaultAudioEndpoint(static_cast<EDataFlow>(7), eConsole,
                                                                       device.put());
         },
         E_INVALIDARG},
        {"activation of anything but IAudioClient",
         [](MisuseStage& stage) {
             ComRef<IUnknown> object;
             return stage.endpoint.device->Activate(IID_IAudioCaptureClient, CLSCTX_ALL, nullptr, object.put_void());
         },
         E_NOINTERFACE},
        {"service before Initialize",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> capture;
             return stage.fresh_client()->GetService(IID_IAudioCaptureClient, capture.put_void());
         },
         AUDCLNT_E_NOT_INITIALIZED},
        {"buffer size before Initialize",
         [](MisuseStage& stage) {
             UINT32 frames = 0;
             return stage.fresh_client()->GetBufferSize(&frames);
         },
         AUDCLNT_E_NOT_INITIALIZED},
        {"Start before Initialize", [](MisuseStage& stage) { return stage.fresh_client()->Start(); },
         AUDCLNT_E_NOT_INITIALIZED},
        {"second Initialize",
         [](MisuseStage& stage) {
             IAudioClient* client = stage.initialized_client(AUDCLNT_STREAMFLAGS_LOOPBACK);
             WAVEFORMATEX format = mix_format(client);
             return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, one_second, 0, &format,
                                       nullptr);
         },
         AUDCLNT_E_ALREADY_INITIALIZED},
        {"exclusive mode",
         [](MisuseStage& stage) {
             IAudioClient* client = stage.fresh_client();
             WAVEFORMATEX format = mix_format(client);
             return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, one_second, 0, &format, nullptr);
         },
         E_NOTIMPL},
        {"24-bit PCM",
         [](MisuseStage& stage) {
             // The format agrees with itself, as 2 * 24 / 8 = 6 bytes to the frame. The refusal is
             // therefore about the sample size and not the alignment.
             WAVEFORMATEX format = pcm_format(WAVE_FORMAT_PCM, 2, 48000, 24, 6);
             return stage.fresh_client()->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                                     one_second, 0, &format, nullptr);
         },
         AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"block alignment that disagrees with the channels",
         [](MisuseStage& stage) {
             // Two channels of 32 bits need 8 bytes to the frame, but 4 are given. Taken at its
             // word, this would split each frame in two.
             WAVEFORMATEX format = pcm_format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, 4);
             return stage.fresh_client()->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                                     one_second, 0, &format, nullptr);
         },
         AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"render service of a loopback stream",
         [](MisuseStage& stage) {
             ComRef<IAudioRenderClient> render;
             return stage.initialized_client(AUDCLNT_STREAMFLAGS_LOOPBACK)
                 ->GetService(IID_IAudioRenderClient, render.put_void());
         },
         AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"capture service of a render stream",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> capture;
             return stage.initialized_client(0)->GetService(IID_IAudioCaptureClient, capture.put_void());
         },
         AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"service that audio clients do not offer",
         [](MisuseStage& stage) {
             ComRef<IUnknown> object;
             return stage.initialized_client(0)->GetService(IID_IMMDevice, object.put_void());
         },
         E_NOINTERFACE},
        {"second Start",
         [](MisuseStage& stage) {
             IAudioClient* client = stage.initialized_client(AUDCLNT_STREAMFLAGS_LOOPBACK);
             EXPECT_EQ(S_OK, client->Start());
             return client->Start();
         },
         AUDCLNT_E_NOT_STOPPED},
        {"Stop of a stopped stream",
         [](MisuseStage& stage) { return stage.initialized_client(AUDCLNT_STREAMFLAGS_LOOPBACK)->Stop(); }, S_FALSE},
        {"capture GetBuffer before any data",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> capture;
             BYTE* data = nullptr;
             // Starts at 1 so that the check for 0 below proves that GetBuffer wrote the count,
             // even though it had no packet to give. The stream is not started, so no data can
             // have come.
             UINT32 frames = 1;
             DWORD flags = 0;
             stage.service(AUDCLNT_STREAMFLAGS_LOOPBACK, IID_IAudioCaptureClient, &capture);
             HRESULT result = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
             EXPECT_EQ(0u, frames);
             return result;
         },
         AUDCLNT_S_BUFFER_EMPTY},
        {"capture ReleaseBuffer without GetBuffer",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> capture;
             return stage.capture_with_data(&capture)->ReleaseBuffer(1);
         },
         AUDCLNT_E_OUT_OF_ORDER},
        {"capture GetBuffer twice",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> holder;
             IAudioCaptureClient* capture = stage.capture_with_data(&holder);
             BYTE* data = nullptr;
             UINT32 frames = 0;
             DWORD flags = 0;
             EXPECT_EQ(S_OK, capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
             return capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
         },
         AUDCLNT_E_OUT_OF_ORDER},
        {"capture ReleaseBuffer of more than the packet",
         [](MisuseStage& stage) {
             ComRef<IAudioCaptureClient> holder;
             IAudioCaptureClient* capture = stage.capture_with_data(&holder);
             BYTE* data = nullptr;
             UINT32 frames = 0;
             DWORD flags = 0;
             EXPECT_EQ(S_OK, capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
             // One frame more than the packet just lent, so the size is the one thing wrong with
             // the call.
             return capture->ReleaseBuffer(frames + 1);
         },
         AUDCLNT_E_INVALID_SIZE},
        {"render GetBuffer beyond the buffer",
         [](MisuseStage& stage) {
             ComRef<IAudioRenderClient> render;
             BYTE* data = nullptr;
             UINT32 buffer_frames = 0;
             stage.service(0, IID_IAudioRenderClient, &render);
             EXPECT_EQ(S_OK, stage.client->GetBufferSize(&buffer_frames));
             // The buffer is empty and would take buffer_frames frames; at 48000 Hz the request is
             // for 48001.
             return render->GetBuffer(buffer_frames + 1, &data);
         },
         AUDCLNT_E_BUFFER_TOO_LARGE},
        {"render ReleaseBuffer without GetBuffer",
         [](MisuseStage& stage) {
             ComRef<IAudioRenderClient> render;
             return stage.service(0, IID_IAudioRenderClient, &render)->ReleaseBuffer(1, 0);
         },
         AUDCLNT_E_OUT_OF_ORDER},
        {"render ReleaseBuffer of more than was lent",
         [](MisuseStage& stage) {
             ComRef<IAudioRenderClient> holder;
             IAudioRenderClient* render = stage.service(0, IID_IAudioRenderClient, &holder);
             BYTE* data = nullptr;
             EXPECT_EQ(S_OK, render->GetBuffer(10, &data));
             // Eleven frames are fewer than the buffer holds but more than the ten that were lent,
             // so the limit tested is the loan and not the buffer.
             return render->ReleaseBuffer(11, 0);
         },
         AUDCLNT_E_INVALID_SIZE},
    };
    // Each row gets a stage of its own, since a misuse may leave its client in a state that would
    // change the next result. A wrong code is reported under the row's name and the loop goes on;
    // failing to open an endpoint ends the test.
    for (const Misuse& misuse : misuses) {
        SCOPED_TRACE(misuse.what);
        MisuseStage stage;
        ASSERT_NO_FATAL_FAILURE(open_endpoint(&stage.endpoint));
        HRESULT result = misuse.call(stage);
        // HRESULT is signed and failure codes are negative, so both are cast to unsigned to print
        // as the familiar eight hexadecimal digits.
        EXPECT_EQ(misuse.expected, result) << std::hex << "expected 0x" << static_cast<std::uint32_t>(misuse.expected)
                                           << ", got 0x" << static_cast<std::uint32_t>(result);
    }
}

}  // namespace
