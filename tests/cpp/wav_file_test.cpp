// The WAV output file: the 44-byte header (placeholder at the start, final sizes at
// the end), the 16-bit samples written from floats, the size limit of the format, and
// the refusal or remembering of paths and writes that cannot work.
#include "audio_recorder.h"
#include "audio_recorder_impl.h"
#include "fake_audio.h"
#include "recorder_seam.h"
#include "recording_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvane::AudioRecorder;
using kelvane::RecorderSeam;
using kelvane::test_io::le16_at;
using kelvane::test_io::le32_at;
using kelvane::test_io::read_bytes;
using kelvane::test_io::wav_samples;
using Bytes = std::vector<std::uint8_t>;

// A recorder whose file is driven directly, with the format that start would have
// taken from the device.
struct DrivenRecorder {
    DrivenRecorder(std::int32_t sample_rate, std::int32_t channels, const std::string& path)
        : impl(path, 0, 0), seam(impl) {
        seam.set_device_format(sample_rate, channels);
    }
    AudioRecorder::Impl impl;
    RecorderSeam seam;
};

class WavFile : public kelvane::test_io::PrivateDirectoryTest {
protected:
    void SetUp() override {
        PrivateDirectoryTest::SetUp();
        path_ = directory_ / "out.wav";
    }

    std::unique_ptr<DrivenRecorder> recorder(std::int32_t sample_rate, std::int32_t channels,
                                             const std::string& path) {
        return std::make_unique<DrivenRecorder>(sample_rate, channels, path);
    }
    std::unique_ptr<DrivenRecorder> recorder(std::int32_t sample_rate, std::int32_t channels) {
        return recorder(sample_rate, channels, path_.string());
    }

    fs::path path_;
};

TEST_F(WavFile, PlaceholderAndFinalHeaderOfAKnownRecording) {
    // 48 kHz stereo, one second: 192,000 data bytes.
    const Bytes final_header = {0x52, 0x49, 0x46, 0x46, 0x24, 0xEE, 0x02, 0x00, 0x57, 0x41, 0x56,
                                0x45, 0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                                0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x04,
                                0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0xEE, 0x02, 0x00};
    auto driven = recorder(48000, 2);
    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->seam.flush_file();

    // The placeholder differs from the final header only in its two size fields, both 0.
    Bytes placeholder_expected = final_header;
    for (std::size_t at : {4u, 5u, 6u, 7u, 40u, 41u, 42u, 43u}) placeholder_expected[at] = 0;
    EXPECT_EQ(read_bytes(path_), placeholder_expected);

    const std::vector<float> block(9600, 0.25f);  // 50 ms of stereo
    for (int i = 0; i < 10; ++i) driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
    EXPECT_EQ(driven->seam.data_bytes_written(), 192000u);
    driven->impl.finalize_wav_file();

    const Bytes bytes = read_bytes(path_);
    ASSERT_EQ(bytes.size(), 44u + 192000u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 44), final_header);
    EXPECT_FALSE(driven->seam.file_write_failed());
}

TEST_F(WavFile, FormatFieldsFollowRateAndChannels) {
    struct Case {
        std::int32_t rate;
        std::int32_t channels;
        std::uint16_t block_align;
        std::uint32_t bytes_per_second;
    };
    const Case cases[] = {{44100, 6, 12, 529200}, {48000, 2, 4, 192000}, {8000, 1, 2, 16000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        auto driven = recorder(c.rate, c.channels);
        ASSERT_TRUE(driven->impl.begin_wav_file());
        driven->impl.finalize_wav_file();
        const Bytes bytes = read_bytes(path_);
        ASSERT_EQ(bytes.size(), 44u);
        EXPECT_EQ(le32_at(bytes, 16), 16u);  // fmt chunk size
        EXPECT_EQ(le16_at(bytes, 20), 1u);   // PCM
        EXPECT_EQ(le16_at(bytes, 22), c.channels);
        EXPECT_EQ(le32_at(bytes, 24), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(le32_at(bytes, 28), c.bytes_per_second);
        EXPECT_EQ(le16_at(bytes, 32), c.block_align);
        EXPECT_EQ(le16_at(bytes, 34), 16u);  // bits per sample
        EXPECT_EQ(le32_at(bytes, 4), 36u);
        EXPECT_EQ(le32_at(bytes, 40), 0u);
    }
}

TEST_F(WavFile, StopRightAfterStartLeavesAnEmptyDataChunk) {
    kelvane::fake::FakeAudio fake;  // float, 2 channels, 48 kHz, no packets
    {
        AudioRecorder recorder(path_.string(), 44100, 6);
        recorder.start();
        EXPECT_EQ(recorder.stop(), path_.string());
    }
    const Bytes bytes = read_bytes(path_);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(le32_at(bytes, 4), 36u);
    EXPECT_EQ(le32_at(bytes, 40), 0u);
    EXPECT_EQ(le16_at(bytes, 22), 2u);
    EXPECT_EQ(le32_at(bytes, 24), 48000u);
}

TEST_F(WavFile, SamplesAreConvertedToSixteenBits) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {"1.0", 1.0f, 32767},
        {"1.5", 1.5f, 32767},
        {"+inf", inf, 32767},
        {"0.5", 0.5f, 16383},
        {"0.1", 0.1f, 3276},
        {"0.0", 0.0f, 0},
        {"-0.0", -0.0f, 0},
        {"-0.5", -0.5f, -16383},
        {"-1.0", -1.0f, -32767},
        {"-2.0", -2.0f, -32767},
        {"-inf", -inf, -32767},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
        // 16-bit device samples arrive as x / 32768.
        {"pcm16 32767", 32767.0f / 32768.0f, 32766},
        {"pcm16 -32768", -32768.0f / 32768.0f, -32767},
        {"pcm16 16384", 16384.0f / 32768.0f, 16383},
        {"pcm16 1", 1.0f / 32768.0f, 0},
        {"pcm16 -1", -1.0f / 32768.0f, 0},
    };
    std::vector<float> in;
    for (const Case& c : cases) in.push_back(c.in);

    auto driven = recorder(48000, 1);
    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->impl.write_wav_samples(in.data(), static_cast<UINT32>(in.size()));
    driven->impl.finalize_wav_file();

    const std::vector<std::int16_t> out = wav_samples(read_bytes(path_));
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << cases[i].name;
}

TEST_F(WavFile, BeginAgainTruncatesTheEarlierRecording) {
    auto driven = recorder(48000, 2);
    const std::vector<float> long_block(2000, 0.5f);
    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->impl.write_wav_samples(long_block.data(), static_cast<UINT32>(long_block.size()));
    driven->impl.finalize_wav_file();

    const std::vector<float> short_block = {0.5f, -0.5f, 0.25f, -0.25f};
    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->impl.write_wav_samples(short_block.data(), static_cast<UINT32>(short_block.size()));
    driven->impl.finalize_wav_file();

    const Bytes bytes = read_bytes(path_);
    ASSERT_EQ(bytes.size(), 44u + 8u);
    EXPECT_EQ(le32_at(bytes, 4), 36u + 8u);
    EXPECT_EQ(le32_at(bytes, 40), 8u);
    EXPECT_EQ(wav_samples(bytes), (std::vector<std::int16_t>{16383, -16383, 8191, -8191}));
}

TEST_F(WavFile, WritesToAClosedFileAreIgnored) {
    const std::vector<float> block(8, 0.5f);
    auto driven = recorder(48000, 2);

    driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));  // never opened
    EXPECT_EQ(driven->seam.data_bytes_written(), 0u);
    EXPECT_FALSE(fs::exists(path_));

    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
    driven->impl.finalize_wav_file();
    driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));  // already closed
    EXPECT_EQ(driven->seam.data_bytes_written(), 16u);
    EXPECT_EQ(fs::file_size(path_), 44u + 16u);
}

TEST_F(WavFile, PathWithEmbeddedNulIsRefused) {
    const fs::path prefix = directory_ / "prefix";
    auto driven = recorder(48000, 2, prefix.string() + std::string(1, '\0') + "suffix.wav");
    EXPECT_FALSE(driven->impl.begin_wav_file());
    EXPECT_FALSE(driven->seam.file_is_open());
    EXPECT_FALSE(fs::exists(prefix));
    EXPECT_TRUE(fs::is_empty(directory_));
}

// The data chunk stops at the largest whole number of frames whose size a WAV header
// can still describe; the counter is set close to it by hand.
TEST_F(WavFile, DataStopsAtTheLargestSizeTheHeaderCanDescribe) {
    const std::string message = "Output file reached the WAV size limit; later audio is not written to it\n";
    for (std::int32_t channels : {1, 2, 6}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        const std::uint32_t frame_bytes = static_cast<std::uint32_t>(channels) * 2u;
        const std::uint32_t limit = kelvane::max_wav_data_bytes - kelvane::max_wav_data_bytes % frame_bytes;

        auto driven = recorder(48000, channels);
        ASSERT_TRUE(driven->impl.begin_wav_file());
        driven->seam.set_data_bytes_written(limit - 2 * frame_bytes);  // room for two frames
        driven->seam.flush_file();
        const auto size_before = fs::file_size(path_);

        // Four frames of distinct samples (k/32, exact in 16 bits as k*32767/32
        // truncated): the first two frames fit.
        std::vector<float> block;
        for (std::int32_t k = 1; k <= 4 * channels; ++k) block.push_back(static_cast<float>(k) / 32.0f);
        testing::internal::CaptureStderr();
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_EQ(driven->seam.data_bytes_written(), limit);
        driven->seam.flush_file();
        EXPECT_EQ(fs::file_size(path_) - size_before, 2u * frame_bytes);

        // Later blocks, even a single frame, add nothing and say nothing more.
        testing::internal::CaptureStderr();
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(channels));
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(driven->seam.data_bytes_written(), limit);
        driven->seam.flush_file();
        EXPECT_EQ(fs::file_size(path_) - size_before, 2u * frame_bytes);

        driven->impl.finalize_wav_file();
        const Bytes bytes = read_bytes(path_);
        EXPECT_EQ(le32_at(bytes, 40), limit);
        EXPECT_EQ(static_cast<std::uint64_t>(le32_at(bytes, 4)), static_cast<std::uint64_t>(limit) + 36u);
        std::vector<std::int16_t> expected;
        for (std::int32_t k = 1; k <= 2 * channels; ++k) expected.push_back(static_cast<std::int16_t>(k * 32767 / 32));
        EXPECT_EQ(wav_samples(bytes), expected);
    }
}

TEST_F(WavFile, FailedWritesAreRememberedUntilTheNextFile) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    struct Case {
        const char* path;  // nullptr: a normal file
        bool failed;
    };
    const Case cases[] = {{"/dev/full", true}, {nullptr, false}};
    const std::vector<float> block(4800, 0.5f);
    for (const Case& c : cases) {
        const std::string path = c.path ? c.path : path_.string();
        SCOPED_TRACE(path);
        auto driven = recorder(48000, 2, path);
        ASSERT_TRUE(driven->impl.begin_wav_file());
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
        driven->impl.finalize_wav_file();
        EXPECT_EQ(driven->seam.file_write_failed(), c.failed);

        // A new file starts with a clean record.
        driven->seam.set_output_path(path_.string());
        ASSERT_TRUE(driven->impl.begin_wav_file());
        EXPECT_FALSE(driven->seam.file_write_failed());
        driven->impl.finalize_wav_file();
        EXPECT_FALSE(driven->seam.file_write_failed());
    }
}

}  // namespace

namespace {

// The two size fields of the header as they are on disk now.
std::pair<std::uint32_t, std::uint32_t> sizes_on_disk(const fs::path& path) {
    Bytes bytes = read_bytes(path);
    bytes.resize(std::max<std::size_t>(bytes.size(), 44));  // the stream may not have written the header yet
    return {le32_at(bytes, 4), le32_at(bytes, 40)};
}

TEST_F(WavFile, HeaderOnDiskFollowsTheRecordingAboutOnceASecond) {
    // 2.5 s of 48 kHz stereo in 10 ms blocks. From each whole second on, the header on
    // disk describes that second's data, which is on disk too: a process killed at
    // any moment leaves a readable file that lacks at most about a second.
    auto driven = recorder(48000, 2);
    ASSERT_TRUE(driven->impl.begin_wav_file());
    std::vector<float> block(960);
    for (int i = 0; i < 250; ++i) {
        for (std::size_t s = 0; s < block.size(); ++s) block[s] = static_cast<float>((i * 960 + s) % 1000) / 1000.0f;
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
        const std::uint32_t written = static_cast<std::uint32_t>(i + 1) * 1920u;
        const std::uint32_t described = written / 192000u * 192000u;
        const auto [riff, data] = sizes_on_disk(path_);
        SCOPED_TRACE("after block " + std::to_string(i));
        EXPECT_EQ(data, described);
        EXPECT_EQ(riff, described ? described + 36 : 0u);
        // What the header describes has reached the file (until the first refresh the
        // stream may still hold even the placeholder).
        if (described) {
            EXPECT_GE(fs::file_size(path_), 44u + described);
        }
    }
    driven->impl.finalize_wav_file();

    // The finished file is the same as one written without the refreshes.
    const Bytes refreshed = read_bytes(path_);
    ASSERT_TRUE(driven->impl.begin_wav_file());
    driven->seam.set_header_refresh_bytes(std::numeric_limits<std::uint32_t>::max());
    for (int i = 0; i < 250; ++i) {
        for (std::size_t s = 0; s < block.size(); ++s) block[s] = static_cast<float>((i * 960 + s) % 1000) / 1000.0f;
        driven->impl.write_wav_samples(block.data(), static_cast<UINT32>(block.size()));
    }
    EXPECT_EQ(sizes_on_disk(path_), std::make_pair(0u, 0u));
    driven->impl.finalize_wav_file();
    EXPECT_EQ(read_bytes(path_), refreshed);
    EXPECT_EQ(refreshed.size(), 44u + 250u * 1920u);
}

}  // namespace
