// The capture thread and the per-packet work, driven through the fake backend.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_recorder_impl.h"
#include "recorder_seam.h"
#include "recording_fixture.h"
#include "sample_conversion.h"

namespace kelvane {
namespace {

using fake::FakeRecordingTest;
using fake::Op;
using fake::Packet;
using fake::packet_of;
using test_io::le_bytes;

// Copies the float's bit pattern into an integer so that tests can compare exactly. With == a NaN
// never equals itself, and -0.0f equals 0.0f, so neither a lost payload nor a lost sign would
// show.
std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Collects every block delivered to the callback.
struct Delivery {
    // Taken on each callback. The tests read the fields below without it, but only after stop()
    // has returned.
    std::mutex mutex;
    std::vector<float> samples;
    // One entry per callback call, counted in samples and not frames: a packet of 480 stereo
    // frames adds 960.
    std::vector<std::size_t> counts;
    int channels = 0;
    double sample_rate = 0;

    // The returned function holds a pointer to this object, so the Delivery must stay in place
    // until the recorder has stopped. The block is copied into samples, while channels and
    // sample_rate keep just the values of the latest call.
    SampleCallback callback() {
        return [this](const float* block, std::size_t count, int block_channels, double rate) {
            std::lock_guard<std::mutex> lock(mutex);
            samples.insert(samples.end(), block, block + count);
            counts.push_back(count);
            channels = block_channels;
            sample_rate = rate;
        };
    }
};

// Each device format is recorded through a real start: what the callback receives
// for one packet of known samples, and what the file then holds.
struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::uint8_t> mix_format;
    std::vector<std::uint8_t> packet_bytes;
    // Interleaved samples as the callback must receive them, bit for bit. The file's 16-bit values
    // are derived from these in the test.
    std::vector<float> expected;
};

class PacketFormats : public FakeRecordingTest, public ::testing::WithParamInterface<FormatCase> {};

// A quiet NaN with its sign bit set and 0x1234 in the low mantissa bits. It is built from its bits
// because the test checks that a float packet is passed through with every bit kept, which an
// ordinary NaN constant would show less strictly.
const float nan_with_payload = [] {
    std::uint32_t bits = 0xFFC01234u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}();

// Each case is one packet of two stereo frames, so it expects four samples. Integer samples are
// scaled by their negative full scale: for 16 bits 32767 / 32768 = 0.999969482421875, and for
// unsigned 8 bits (192 - 128) / 128 = 0.5. The 24-bit samples are little-endian, so the bytes 00
// 00 40 are 0x400000, or 4194304 / 8388608 = 0.5.
std::vector<FormatCase> format_cases() {
    // Expected where a double is too large for a float: 1e300 becomes infinity and is not clamped
    // before the callback.
    const float inf = std::numeric_limits<float>::infinity();
    // The 32-bit integers probe rounding to a float's 24-bit mantissa. Just below 2^31 floats are
    // 128 apart, so 2147483520 is exact and gives 1 - 2^-24, while 2147483584 lies halfway and
    // rounds to the even neighbour 2^31, giving 1.0. The 1e-40f in the float case is subnormal and
    // must not be flushed to zero.
    return {
        {"float32", fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
         le_bytes(std::vector<float>{-0.0f, 1.5f, -inf, nan_with_payload}), {-0.0f, 1.5f, -inf, nan_with_payload}},
        {"extensible_float32", fake::extensible_format_block(2, 48000, 32, WAVE_FORMAT_IEEE_FLOAT),
         le_bytes(std::vector<float>{0.25f, -0.75f, 1e-40f, 2.0f}), {0.25f, -0.75f, 1e-40f, 2.0f}},
        {"pcm16", fake::format_block(WAVE_FORMAT_PCM, 2, 44100, 16),
         le_bytes(std::vector<std::int16_t>{-32768, 32767, 16384, 1}), {-1.0f, 0.999969482421875f, 0.5f, 0x1p-15f}},
        {"pcm32", fake::format_block(WAVE_FORMAT_PCM, 2, 48000, 32),
         le_bytes(std::vector<std::int32_t>{-2147483647 - 1, 2147483647, 2147483520, 2147483584}),
         {-1.0f, 1.0f, 1.0f - 0x1p-24f, 1.0f}},
        {"unlisted_tag_32_bits_is_float", fake::format_block(0x0002, 2, 48000, 32),
         le_bytes(std::vector<float>{0.5f, -0.5f, 0.125f, 1.0f}), {0.5f, -0.5f, 0.125f, 1.0f}},
        {"unlisted_tag_16_bits_is_pcm16", fake::format_block(0x0002, 2, 48000, 16),
         le_bytes(std::vector<std::int16_t>{16384, -16384, 0, -32768}), {0.5f, -0.5f, 0.0f, -1.0f}},
        // Formats whose samples would otherwise be lost to zeros are converted.
        {"pcm8", fake::format_block(WAVE_FORMAT_PCM, 2, 8000, 8), {0, 255, 128, 192}, {-1.0f, 127 / 128.0f, 0.0f, 0.5f}},
        {"pcm24", fake::format_block(WAVE_FORMAT_PCM, 2, 48000, 24),
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00},
         {-1.0f, 8388607 / 8388608.0f, 0.5f, 0x1p-23f}},
        {"float64", fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64),
         le_bytes(std::vector<double>{0.5, -1.0 / 3.0, 1e300, -0.0}), {0.5f, static_cast<float>(-1.0 / 3.0), inf, -0.0f}},
        {"extensible_pcm16", fake::extensible_format_block(2, 48000, 16, WAVE_FORMAT_PCM),
         le_bytes(std::vector<std::int16_t>{16384, -32768, 0, 1}), {0.5f, -1.0f, 0.0f, 0x1p-15f}},
        {"extensible_pcm24", fake::extensible_format_block(2, 48000, 24, WAVE_FORMAT_PCM),
         {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00},
         {-1.0f, 8388607 / 8388608.0f, 0.5f, 0x1p-23f}},
        {"extensible_float64", fake::extensible_format_block(2, 48000, 64, WAVE_FORMAT_IEEE_FLOAT),
         le_bytes(std::vector<double>{0.25, -0.5, -1e300, 1.0}), {0.25f, -0.5f, -inf, 1.0f}},
        // A 32-bit extensible format is read as floats whatever its sub-format says.
        {"extensible_32_bits_is_float", fake::extensible_format_block(2, 48000, 32, WAVE_FORMAT_PCM),
         le_bytes(std::vector<float>{0.5f, -0.25f, 0.0f, 1.0f}), {0.5f, -0.25f, 0.0f, 1.0f}},
        // Nothing is known of these encodings: the packet is recorded as silence.
        {"adpcm_4_bits", fake::format_block(0x0002, 2, 48000, 4), {0x12, 0x34}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"float16", fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), {1, 2, 3, 4, 5, 6, 7, 8},
         {0.0f, 0.0f, 0.0f, 0.0f}},
        {"unlisted_tag_24_bits", fake::format_block(0x0002, 2, 48000, 24),
         {0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"pcm_64_bits", fake::format_block(WAVE_FORMAT_PCM, 2, 48000, 64),
         le_bytes(std::vector<std::int64_t>{1, -1, 1LL << 62, 0}), {0.0f, 0.0f, 0.0f, 0.0f}},
        // An extensible header too short to carry a sub-format.
        {"extensible_16_bits_without_sub_format", fake::format_block(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 16),
         le_bytes(std::vector<std::int16_t>{16384, -32768, 0, 1}), {0.0f, 0.0f, 0.0f, 0.0f}},
    };
}

// Runs one format from the device's bytes through the capture thread to both outputs. The packet
// is queued before the start, and the test waits for the drain before it stops, so the packet has
// been taken by the time the results are read.
TEST_P(PacketFormats, CallbackAndFileReceiveTheConvertedSamples) {
    const FormatCase& c = GetParam();
    fake_.set_mix_format(c.mix_format);
    fake_.queue_packet(Packet{c.packet_bytes, 2, 0, false});

    Delivery delivery;
    // The 48000 Hz and 2 channels asked for here do not decide what the callback is told: the 8000
    // Hz and 44100 Hz cases expect the device's own rate further down.
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    recorder.start(delivery.callback());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();

    ASSERT_EQ(delivery.samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(bits_of(delivery.samples[i]), bits_of(c.expected[i])) << "sample " << i;
    }
    // Copied out because a byte vector promises no alignment for the structure. An extensible
    // format begins with the same WAVEFORMATEX, so this works for either kind of block.
    WAVEFORMATEX mix;
    std::memcpy(&mix, c.mix_format.data(), sizeof mix);
    EXPECT_EQ(delivery.channels, mix.nChannels);
    EXPECT_EQ(delivery.sample_rate, static_cast<double>(mix.nSamplesPerSec));

    // The file holds the same samples as 16-bit PCM.
    std::vector<std::int16_t> written = test_io::wav_samples(test_io::read_bytes(path("out.wav")));
    // Asserted and not just expected, since the loop below indexes written by the positions of
    // expected.
    ASSERT_EQ(written.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        float s = c.expected[i];
        std::int16_t expected = 0;
        // Clamps to [-1, 1], scales by 32767 and truncates toward zero: 0.5 gives 16383.5 and so
        // 16383, 1.5 gives 32767, and negative infinity gives -32767. A NaN stays 0, because
        // converting one to an integer is undefined.
        if (!std::isnan(s)) expected = static_cast<std::int16_t>((s > 1.0f ? 1.0f : s < -1.0f ? -1.0f : s) * 32767.0f);
        EXPECT_EQ(written[i], expected) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceFormats, PacketFormats, ::testing::ValuesIn(format_cases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

using CaptureLoop = FakeRecordingTest;

TEST_F(CaptureLoop, SilentZeroFrameAndNullPackets) {
    // A silent packet counts as zeros whatever its data; a packet of zero frames and a
    // non-silent packet without data are released and deliver nothing.
    Packet silent = packet_of(std::vector<float>(960, 0.75f), 480, AUDCLNT_BUFFERFLAGS_SILENT);
    // Two frames of two channels with no data at all: the silent flag alone must yield four zeros,
    // without a read through the null pointer.
    Packet silent_without_data = packet_of(std::vector<float>{}, 2, AUDCLNT_BUFFERFLAGS_SILENT);
    silent_without_data.null_data = true;
    Packet empty = packet_of(std::vector<float>{0.5f, 0.5f}, 0);
    Packet missing_data = packet_of(std::vector<float>{0.5f, 0.5f}, 1);
    missing_data.null_data = true;
    // The two packets that deliver nothing sit between the two silent ones, so the second silent
    // one arrives only if the drain carries on past them.
    for (Packet* packet : {&silent, &empty, &missing_data, &silent_without_data}) fake_.queue_packet(*packet);

    Delivery delivery;
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    recorder.start(delivery.callback());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();

    EXPECT_EQ(delivery.counts, (std::vector<std::size_t>{960, 4}));
    // Comparing bits demands positive zero; -0.0f would fail here.
    for (float sample : delivery.samples) EXPECT_EQ(bits_of(sample), 0u);
    // Every packet obtained must be released, including the two that deliver nothing.
    EXPECT_EQ(fake_.call_count(Op::CaptureReleaseBuffer), 4);
    std::vector<std::int16_t> written = test_io::wav_samples(test_io::read_bytes(path("out.wav")));
    // 480 frames and 2 frames in stereo make 960 + 4 = 964 samples.
    EXPECT_EQ(written, std::vector<std::int16_t>(964, 0));
}

TEST_F(CaptureLoop, GetBufferFailureIsReportedAndCaptureResumes) {
    // Only the first call fails. The packet stays at the head of the queue and is fetched by a
    // later call.
    fake_.fail(Op::CaptureGetBuffer, 1);
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    fake_.queue_packet(packet_of(std::vector<float>{0.25f, 0.25f}, 1));

    Delivery delivery;
    AudioRecorder recorder("", 48000, 2);
    // Capturing starts before the capture thread exists and ends after stop(), so that whatever
    // the thread prints falls inside it.
    testing::internal::CaptureStderr();
    recorder.start(delivery.callback());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(errors, "Failed to get buffer\n");
    // The failed GetBuffer took nothing and released nothing; both packets came later.
    EXPECT_EQ(delivery.samples, (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
    EXPECT_EQ(fake_.call_count(Op::CaptureReleaseBuffer), 2);
}

TEST_F(CaptureLoop, PacketSizeFailureEndsTheThreadButNotTheRecording) {
    // The very first query fails, the one that opens a poll cycle. A failure of the later query
    // inside a drain is handled differently, as the next test shows.
    fake_.fail(Op::GetNextPacketSize, 1);
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    testing::internal::CaptureStderr();
    recorder.start();
    // Ten poll cycles before and after the packet comes: the thread has ended.
    Sleep(10 * capture_poll_interval_ms);
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    Sleep(10 * capture_poll_interval_ms);
    EXPECT_TRUE(recorder.is_recording());
    // stop() still finishes the file and returns its path although the capture thread has already
    // ended.
    EXPECT_EQ(recorder.stop(), path("out.wav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get packet size\n");

    // A single query over some twenty poll intervals shows that the thread did not come back to
    // poll, and the late packet is therefore still queued.
    EXPECT_EQ(fake_.call_count(Op::GetNextPacketSize), 1);
    EXPECT_EQ(fake_.packets_left(), 1u);
    // 44 bytes is the WAV header alone: a complete file without samples.
    EXPECT_EQ(test_io::read_bytes(path("out.wav")).size(), 44u);
}

TEST_F(CaptureLoop, FailedNextPacketQueryEndsOnlyTheDrain) {
    for (int i = 0; i < 3; ++i) fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    // The second query is the one after the first packet's release.
    fake_.fail(Op::GetNextPacketSize, 2);
    Delivery delivery;
    AudioRecorder recorder("", 48000, 2);
    testing::internal::CaptureStderr();
    recorder.start(delivery.callback());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    // Nothing is printed here, unlike a failure of the query that begins a poll cycle. The two
    // packets left over are picked up by a later cycle, so all three still arrive.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(delivery.counts.size(), 3u);
}

TEST_F(CaptureLoop, PacketsWaitingWhenRecordingIsClearedAreReleasedUnprocessed) {
    for (int i = 0; i < 4; ++i) fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    RecorderSeam seam(recorder);
    // The second packet of the drain finds the recording cleared.
    fake_.on_call(Op::CaptureGetBuffer, [&seam](int call) {
        if (call == 2) seam.set_recording(false);
    });
    Delivery delivery;
    recorder.start(delivery.callback());
    // The flag may be restored only after this wait, or the remaining packets could be processed
    // after all.
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    seam.set_recording(true);  // let stop run its normal course
    recorder.stop();

    EXPECT_EQ(delivery.counts.size(), 1u);
    // All four are released although only the first was processed; its one stereo frame is the
    // file's two samples.
    EXPECT_EQ(fake_.call_count(Op::CaptureReleaseBuffer), 4);
    EXPECT_EQ(test_io::wav_samples(test_io::read_bytes(path("out.wav"))).size(), 2u);
}

TEST_F(CaptureLoop, FailingCallbackIsReportedAndLosesNoAudio) {
    fake_.queue_packet(packet_of(std::vector<float>{0.5f, 0.5f}, 1));
    fake_.queue_packet(packet_of(std::vector<float>{0.25f, 0.25f}, 1));
    fake_.queue_packet(packet_of(std::vector<float>{-0.5f, -0.5f}, 1));
    // Atomic because the capture thread increments it and the test thread reads it.
    std::atomic<int> calls{0};
    AudioRecorder recorder(path("out.wav"), 48000, 2);
    testing::internal::CaptureStderr();
    // Throws a standard exception with a message, a bad_alloc and a plain int. The last has no
    // what() to print, so it is reported as an unknown exception, and none of them may end the
    // capture thread.
    recorder.start([&calls](const float*, std::size_t, int, double) {
        int call = ++calls;
        if (call == 1) throw std::runtime_error("consumer failed");
        if (call == 2) throw std::bad_alloc();
        if (call == 3) throw 42;
    });
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();

    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to process packet: consumer failed\n"
              "Failed to process packet: std::bad_alloc\n"
              "Failed to process packet: unknown exception\n");
    EXPECT_EQ(calls.load(), 3);
    // Each packet whose callback threw is still in the file, in order: 0.25 * 32767 = 8191.75 is
    // cut to 8191.
    EXPECT_EQ(test_io::wav_samples(test_io::read_bytes(path("out.wav"))),
              (std::vector<std::int16_t>{16383, 16383, 8191, 8191, -16383, -16383}));
}

TEST_F(CaptureLoop, BlockOf480StereoFramesReachesCallbackAsOneCallOf960Samples) {
    std::vector<float> samples(960);
    // A ramp from -0.48 to 0.479 in which each sample differs from its neighbours, so a swapped,
    // dropped or repeated sample would show.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1000.0f - 0.48f;
    fake_.queue_packet(packet_of(samples, 480));
    Delivery delivery;
    // Asks for 22050 Hz mono, yet the callback must get the device's 48000 Hz stereo block,
    // neither resampled nor mixed down.
    AudioRecorder recorder("", 22050, 1);
    recorder.start(delivery.callback());
    ASSERT_TRUE(fake_.wait_until_drained(5000));
    recorder.stop();
    EXPECT_EQ(delivery.counts, std::vector<std::size_t>{960});
    EXPECT_EQ(delivery.samples, samples);
    EXPECT_EQ(delivery.channels, 2);
    EXPECT_EQ(delivery.sample_rate, 48000.0);
}

// Calls the per-packet step directly, with no capture thread and no start, so the seam has to set
// up the state that a start would otherwise provide.
TEST_F(CaptureLoop, ProcessPacketWritesWithoutCallbackAndDeliversWithoutFile) {
    const PacketConversion float32 = conversion::copy_float;
    AudioRecorder::Impl impl(path("out.wav"), 48000, 2);
    RecorderSeam seam(impl);
    // Set before the WAV file is begun, as no start has run to learn the device's rate and
    // channels.
    seam.set_device_format(48000, 2);
    ASSERT_TRUE(impl.begin_wav_file());
    seam.set_recording(true);
    const float block[2] = {0.5f, -0.5f};
    impl.process_packet(reinterpret_cast<const BYTE*>(block), 1, float32, false);
    // Not recording: nothing is delivered or written.
    seam.set_recording(false);
    impl.process_packet(reinterpret_cast<const BYTE*>(block), 1, float32, false);
    // The file has to be finalized before it is read back. Its two samples come from the first
    // call alone.
    impl.finalize_wav_file();
    EXPECT_EQ(test_io::wav_samples(test_io::read_bytes(path("out.wav"))), (std::vector<std::int16_t>{16383, -16383}));

    // The empty path means no file, so begin_wav_file() is not called and only the callback can
    // receive the block.
    AudioRecorder::Impl file_less("", 48000, 2);
    RecorderSeam file_less_seam(file_less);
    file_less_seam.set_device_format(44100, 2);
    Delivery delivery;
    file_less_seam.set_callback(delivery.callback());
    file_less_seam.set_recording(true);
    file_less.process_packet(reinterpret_cast<const BYTE*>(block), 1, float32, false);
    EXPECT_EQ(delivery.samples, (std::vector<float>{0.5f, -0.5f}));
    // The rate is the device's as set through the seam, not the 48000 given to the constructor.
    EXPECT_EQ(delivery.sample_rate, 44100.0);
}

}  // namespace
}  // namespace kelvane
