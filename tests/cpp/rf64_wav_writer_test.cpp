// The WAV writer of any length: the header of each sample format, the samples in
// staged pieces, the switch to RF64 past what RIFF describes (at a lowered limit, and
// at the real one in a sparse file), a file readable while it is written, and the
// errors.
#include "rf64_wav_writer.h"
#include "platform_probes.h"
#include "rf64_wav_writer_seam.h"
#include "sample_conversion.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kc = kelvane::conversion;
using kelvane::Rf64WavWriter;
using kelvane::Rf64WavWriterSeam;
using kelvane::WavSampleFormat;
using kelvane::test_io::le16_at;
using kelvane::test_io::le32_at;
using kelvane::test_io::le64_at;
using kelvane::test_io::read_bytes;
using kelvane::test_io::read_bytes_at;
using kelvane::test_io::wav_layout;
using kelvane::test_io::WavLayout;
using Bytes = std::vector<std::uint8_t>;

// Gives each test its own directory, so that many tests can write "out.wav" without seeing one
// another's files. The whole directory is removed after the test, whatever the test left in it.
class Rf64WavWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = kelvane::probe::make_private_directory(::testing::TempDir(), "kelvane_rf64_");
    }
    void TearDown() override {
        // The overload that takes an error code is used so that a directory that cannot be removed
        // does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    fs::path directory_;
};

// The seed is fixed, so repeated calls give the same sequence and a failure can be repeated. The
// range goes a little past -1 to 1, so that samples beyond full scale reach the conversion too.
std::vector<float> random_samples(std::size_t count) {
    std::mt19937 random(28);
    std::uniform_real_distribution<float> sample(-1.1f, 1.1f);
    std::vector<float> samples(count);
    for (float& s : samples) s = sample(random);
    return samples;
}

// Bytes of one sample of one channel. Both 32-bit formats, integer and float, fall through to 4.
std::uint32_t sample_bytes(WavSampleFormat format) {
    return format == WavSampleFormat::pcm16 ? 2 : format == WavSampleFormat::pcm24 ? 3 : 4;
}

// What the file's data should hold: the kernels applied to all samples at once.
Bytes converted(WavSampleFormat format, const std::vector<float>& samples) {
    // Sized for the kernels that write bytes straight into it. The 16-bit kernel writes integers
    // instead, so that case goes through its own vector and replaces this buffer with their
    // little-endian bytes.
    Bytes out(samples.size() * sample_bytes(format));
    switch (format) {
        case WavSampleFormat::pcm16: {
            std::vector<std::int16_t> pcm(samples.size());
            kc::float_to_pcm16(samples.data(), pcm.data(), pcm.size());
            out = kelvane::test_io::le_bytes(pcm);
            break;
        }
        case WavSampleFormat::pcm24: kc::float_to_pcm24(samples.data(), out.data(), samples.size()); break;
        case WavSampleFormat::pcm32: kc::float_to_pcm32(samples.data(), out.data(), samples.size()); break;
        case WavSampleFormat::float32: kc::float_to_float_bytes(samples.data(), out.data(), samples.size()); break;
    }
    return out;
}

// The caller passes the size because the size field of the data chunk holds only 0xFFFFFFFF in an
// RF64 file. The end is clamped to the file's, so a file that is too short gives fewer bytes and
// fails the comparison instead of being read past its end. The file must have a data chunk, since
// the result of find is dereferenced unchecked.
Bytes data_of(const Bytes& file, const WavLayout& layout, std::uint64_t size) {
    const std::size_t at = layout.find("data")->body_at;
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(file.size(), at + size)));
}

// ---------------------------------------------------------------------------------
// The header of each format

struct FormatCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    WavSampleFormat format;
    std::int32_t channels;
    std::uint16_t tag;        // 1 PCM, 3 IEEE float, 0xFFFE extensible
    std::uint32_t fmt_bytes;  // 16, 18 (cbSize 0) or 40 (extensible)
    bool has_fact;
    std::uint32_t channel_mask;  // extensible only
};

// The rows cover both sides of each choice: the plain tags serve 16-bit and float samples of one
// or two channels, while 24-bit and 32-bit integers or more than two channels take the extensible
// form. A fact chunk goes with float samples only. A nonzero mask has one bit per channel, for
// example 0x63F has eight; 12 channels get the mask 0.
const FormatCase format_cases[] = {
    {"pcm16_mono", WavSampleFormat::pcm16, 1, 1, 16, false, 0},
    {"pcm16_stereo", WavSampleFormat::pcm16, 2, 1, 16, false, 0},
    {"float32_stereo", WavSampleFormat::float32, 2, 3, 18, true, 0},
    {"pcm24_stereo", WavSampleFormat::pcm24, 2, 0xFFFE, 40, false, 0x3},
    {"pcm32_mono", WavSampleFormat::pcm32, 1, 0xFFFE, 40, false, 0x4},
    {"pcm16_51", WavSampleFormat::pcm16, 6, 0xFFFE, 40, false, 0x3F},
    {"float32_71", WavSampleFormat::float32, 8, 0xFFFE, 40, true, 0x63F},
    {"pcm24_3ch", WavSampleFormat::pcm24, 3, 0xFFFE, 40, false, 0x7},
    {"pcm16_12ch", WavSampleFormat::pcm16, 12, 0xFFFE, 40, false, 0},
};

class HeaderOfEachFormat : public Rf64WavWriterTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(HeaderOfEachFormat, DescribesTheSamplesThatFollowIt) {
    const FormatCase& c = GetParam();
    const std::uint32_t bytes = sample_bytes(c.format);
    // More than one staging area's worth, given in uneven pieces.
    const std::size_t frames = 40001;
    // The samples are interleaved, so a count of frames is multiplied by the channels wherever it
    // becomes an offset or a length in this vector.
    const std::vector<float> samples = random_samples(frames * static_cast<std::size_t>(c.channels));
    Rf64WavWriter writer;
    writer.open(path("out.wav"), 44100, c.channels, c.format);
    std::size_t done = 0;
    // The first four pieces make 4809 frames; the last asks for all 40001 and is cut to the 35192
    // that remain. The piece of 0 checks that an empty append in the middle of a recording changes
    // nothing.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4801}, std::size_t{0}, frames}) {
        piece = std::min(piece, frames - done);
        writer.append(samples.data() + done * static_cast<std::size_t>(c.channels), piece);
        done += piece;
    }
    EXPECT_EQ(writer.frames(), frames);
    writer.close();
    EXPECT_FALSE(writer.is_rf64());

    const Bytes file = read_bytes(path("out.wav"));
    const WavLayout layout = wav_layout(file);
    // With 40001 frames only the 24-bit case of three channels has an odd size: 40001 * 3 * 3 =
    // 360009 bytes, which is what exercises the pad byte.
    const std::uint64_t data_bytes = std::uint64_t{frames} * static_cast<std::uint32_t>(c.channels) * bytes;
    EXPECT_EQ(layout.form, "RIFF");
    // A RIFF size leaves out the first 8 bytes of the file, the form's id and the size field
    // itself, but counts the pad byte.
    EXPECT_EQ(layout.form_size, file.size() - 8);
    EXPECT_EQ(file.size() % 2, 0u);  // an odd data chunk is padded

    std::vector<std::string> ids;
    for (const auto& chunk : layout.chunks) ids.push_back(chunk.id);
    const std::vector<std::string> expected_ids =
        c.has_fact ? std::vector<std::string>{"JUNK", "fmt ", "fact", "data"}
                   : std::vector<std::string>{"JUNK", "fmt ", "data"};
    // Stops the test on a mismatch, because the lines below index the first chunk and dereference
    // the results of find.
    ASSERT_EQ(ids, expected_ids);
    EXPECT_EQ(layout.chunks[0].size, 28u);  // the room of a ds64 chunk
    // The body of the JUNK chunk starts at 20: 12 bytes of form id, size and "WAVE", then 8 of
    // chunk id and size. It ends at 48.
    EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 48), Bytes(28, 0));

    const std::size_t fmt = layout.find("fmt ")->body_at;
    EXPECT_EQ(layout.find("fmt ")->size, c.fmt_bytes);
    EXPECT_EQ(le16_at(file, fmt), c.tag);
    EXPECT_EQ(le16_at(file, fmt + 2), c.channels);
    EXPECT_EQ(le32_at(file, fmt + 4), 44100u);
    // Bytes per second, then bytes per frame in the next check. For 24-bit samples of three
    // channels these are 396900 and 9.
    EXPECT_EQ(le32_at(file, fmt + 8), 44100u * static_cast<std::uint32_t>(c.channels) * bytes);
    EXPECT_EQ(le16_at(file, fmt + 12), static_cast<std::uint32_t>(c.channels) * bytes);
    EXPECT_EQ(le16_at(file, fmt + 14), 8 * bytes);
    if (c.fmt_bytes >= 18) {
        // The length of the extension that follows this field: 0 for the 18-byte form and 22 for
        // the 40-byte one.
        EXPECT_EQ(le16_at(file, fmt + 16), c.fmt_bytes - 18);
    }
    if (c.tag == 0xFFFE) {
        EXPECT_EQ(le16_at(file, fmt + 18), 8 * bytes);  // valid bits
        EXPECT_EQ(le32_at(file, fmt + 20), c.channel_mask);
        const Bytes sub_format(file.begin() + static_cast<std::ptrdiff_t>(fmt + 24),
                               file.begin() + static_cast<std::ptrdiff_t>(fmt + 40));
        // The extensible tag says nothing about the kind of sample, so the first byte of the
        // sub-format carries the code that the plain tag would have: 3 for float, 1 for integers.
        const std::uint8_t code = c.format == WavSampleFormat::float32 ? 3 : 1;
        EXPECT_EQ(sub_format, (Bytes{code, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}));
    }
    if (c.has_fact) {
        // Counts frames, not samples, so it is not multiplied by the channels.
        EXPECT_EQ(le32_at(file, layout.find("fact")->body_at), frames);
    }
    EXPECT_EQ(layout.find("data")->size, data_bytes);
    // The pad byte is part of the file but not of the size the data chunk states: 360009 bytes of
    // data are followed by one more.
    EXPECT_EQ(file.size(), layout.find("data")->body_at + data_bytes + data_bytes % 2);
    // Samples converted in staged pieces must equal a conversion in one go, so no piece boundary
    // may lose, repeat or alter a sample.
    EXPECT_TRUE(data_of(file, layout, data_bytes) == converted(c.format, samples));
}

INSTANTIATE_TEST_SUITE_P(Formats, HeaderOfEachFormat, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rf64WavWriterTest, AGivenChannelMaskIsWrittenAndAnEmptyRecordingIsAValidFile) {
    Rf64WavWriter writer;
    // The mask 0x60F also names six speakers but differs from 0x3F, the one expected for six
    // channels when none is given, so a writer that ignored the argument would fail here.
    writer.open(path("out.wav"), 48000, 6, WavSampleFormat::float32, 0x60F);
    writer.close();
    const Bytes file = read_bytes(path("out.wav"));
    const WavLayout layout = wav_layout(file);
    EXPECT_EQ(layout.form, "RIFF");
    EXPECT_EQ(layout.form_size, file.size() - 8);
    EXPECT_EQ(le32_at(file, layout.find("fmt ")->body_at + 20), 0x60Fu);
    EXPECT_EQ(le32_at(file, layout.find("fact")->body_at), 0u);
    EXPECT_EQ(layout.find("data")->size, 0u);
    // Nothing was appended, so the file ends where the data would begin, with no pad byte.
    EXPECT_EQ(file.size(), layout.find("data")->body_at);
}

// ---------------------------------------------------------------------------------
// RF64

struct Rf64Case {
    const char* name;
    WavSampleFormat format;
    std::int32_t channels;
};

class SwitchToRf64 : public Rf64WavWriterTest, public ::testing::WithParamInterface<Rf64Case> {};

// The limit lowered to a header and 1000 frames: the file is RIFF while it holds that
// many, RF64 from the refresh that finds one frame more, and stays so.
TEST_P(SwitchToRf64, ComesWithTheFirstRefreshPastTheLimit) {
    const Rf64Case& c = GetParam();
    // Bytes per frame: 4 for 16-bit stereo, 8 for float stereo and 3 for 24-bit mono.
    const std::uint32_t frame_bytes = sample_bytes(c.format) * static_cast<std::uint32_t>(c.channels);
    const std::vector<float> samples = random_samples(3000 * static_cast<std::size_t>(c.channels));
    Rf64WavWriter writer;
    writer.open(path("out.wav"), 48000, c.channels, c.format);
    // Measured from the file rather than assumed, since its length depends on the format. This
    // needs open to have put a complete header on disk already.
    const std::uint64_t header_bytes = wav_layout(read_bytes(path("out.wav"))).find("data")->body_at;
    // An even data size at the limit, so that no pad byte takes the RIFF size past it.
    const std::uint64_t frames_at_limit = 1000;
    // The limit is on the RIFF size, hence the 8 bytes less. For 16-bit stereo with its 80-byte
    // header it is 72 + 1000 * 4 = 4072, and one frame more would make 4076.
    Rf64WavWriterSeam::set_riff_size_limit(writer, header_bytes - 8 + frames_at_limit * frame_bytes);

    writer.append(samples.data(), frames_at_limit);
    // Asked for explicitly, because 1000 frames at 48 kHz are far less than the second of audio
    // after which the writer refreshes the header by itself.
    writer.refresh_header();
    // A size equal to the limit still fits: only going past it makes the file RF64.
    EXPECT_FALSE(writer.is_rf64());
    Bytes file = read_bytes(path("out.wav"));
    EXPECT_EQ(wav_layout(file).form, "RIFF");
    EXPECT_EQ(wav_layout(file).find("data")->size, frames_at_limit * frame_bytes);

    writer.append(samples.data() + frames_at_limit * static_cast<std::size_t>(c.channels), 1);
    writer.refresh_header();
    EXPECT_TRUE(writer.is_rf64());

    // As a killed process would leave the file, and once closed.
    const auto expect_rf64_holding = [&](std::uint64_t frames, bool closed) {
        SCOPED_TRACE(closed ? "closed" : "refreshed");
        const Bytes file = read_bytes(path("out.wav"));
        const WavLayout layout = wav_layout(file);
        const std::uint64_t data_bytes = frames * frame_bytes;
        EXPECT_EQ(layout.form, "RF64");
        // In RF64 the 32-bit sizes hold 0xFFFFFFFF, which sends the reader to the 64-bit ones in
        // the ds64 chunk.
        EXPECT_EQ(layout.form_size, 0xFFFFFFFFu);
        // The ds64 chunk takes the place of the JUNK chunk, with the same 28-byte body. Both
        // checks stop the helper, as the reads below rely on that body.
        ASSERT_EQ(layout.chunks[0].id, "ds64");
        ASSERT_EQ(layout.chunks[0].size, 28u);
        const std::size_t ds64 = layout.chunks[0].body_at;
        // Only closing adds a pad byte, so a refreshed header must not count one. In the 24-bit
        // mono case the refresh finds 1001 * 3 = 3003 bytes, an odd size that is described as it
        // is.
        EXPECT_EQ(le64_at(file, ds64), header_bytes - 8 + data_bytes + (closed ? data_bytes % 2 : 0));
        EXPECT_EQ(le64_at(file, ds64 + 8), data_bytes);
        EXPECT_EQ(le64_at(file, ds64 + 16), frames);
        EXPECT_EQ(le32_at(file, ds64 + 24), 0u);  // no table
        EXPECT_EQ(layout.find("data")->size, 0xFFFFFFFFu);
        // Only the float case has this chunk. Its 32-bit count gives way to the 64-bit count of
        // frames in ds64.
        if (const auto* fact = layout.find("fact")) {
            EXPECT_EQ(le32_at(file, fact->body_at), 0xFFFFFFFFu);
        }
        // The header kept its length: not a byte of audio moved.
        EXPECT_EQ(layout.find("data")->body_at, header_bytes);
        // The samples come from one vector in order, so the file must hold its first frames *
        // channels values, across the switch of form as well.
        const std::vector<float> written(samples.begin(),
                                         samples.begin() + static_cast<std::ptrdiff_t>(frames) * c.channels);
        EXPECT_TRUE(data_of(file, layout, data_bytes) == converted(c.format, written));
        if (closed) {
            EXPECT_EQ(file.size(), header_bytes + data_bytes + data_bytes % 2);
        }
    };
    expect_rf64_holding(frames_at_limit + 1, false);
    // The 1999 frames that are left, starting after the 1001 already written.
    writer.append(samples.data() + (frames_at_limit + 1) * static_cast<std::size_t>(c.channels),
                  3000 - frames_at_limit - 1);
    writer.close();
    EXPECT_TRUE(writer.is_rf64());
    expect_rf64_holding(3000, true);
}

// 24-bit mono is here for its 3-byte frames, which give an odd data size at the refresh; float
// stereo brings in the fact chunk.
INSTANTIATE_TEST_SUITE_P(Formats, SwitchToRf64,
                         ::testing::Values(Rf64Case{"pcm16_stereo", WavSampleFormat::pcm16, 2},
                                           Rf64Case{"float32_stereo", WavSampleFormat::float32, 2},
                                           Rf64Case{"pcm24_mono", WavSampleFormat::pcm24, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real limit, in a sparse file: 16-bit stereo has an 80-byte header, so the RIFF
// size (72 + data) fits in 32 bits up to 4,294,967,220 data bytes of whole frames.
TEST_F(Rf64WavWriterTest, RiffHoldsUpTo4GiBAndRf64TheFrameBeyond) {
#ifdef _WIN32
    // Returns from the test at once, so nothing below it runs on Windows, though it is still
    // compiled.
    GTEST_SKIP() << "a file system without sparse files would write 4 GiB of zeros";
#endif
    // 72 + 4294967220 = 4294967292, or 0xFFFFFFFC, still fits in 32 bits. One more 4-byte frame
    // makes exactly 2^32, which does not.
    constexpr std::uint64_t most_riff_data = 4294967220u;
    // The skip stops one frame short of the limit, so one appended frame fills RIFF exactly and
    // two go one frame beyond.
    const struct {
        std::uint64_t frames_after_skip;
        const char* form;
    } cases[] = {{1, "RIFF"}, {2, "RF64"}};
    const float last_frames[] = {0.5f, -0.5f, 0.25f, -0.25f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string name = path(std::string(c.form) + ".wav");
        Rf64WavWriter writer;
        writer.open(name, 48000, 2, WavSampleFormat::pcm16);
        Rf64WavWriterSeam::skip_ahead(writer, most_riff_data - 4);
        writer.append(last_frames, c.frames_after_skip);
        writer.close();

        const std::uint64_t data_bytes = most_riff_data - 4 + 4 * c.frames_after_skip;
        // The skipped bytes count in the file's size although they were never written as samples.
        ASSERT_EQ(fs::file_size(name), 80 + data_bytes);
        // Only the header and the tail are read back; loading the whole file would take 4 GiB of
        // memory.
        const Bytes header = read_bytes_at(name, 0, 80);
        const WavLayout layout = wav_layout(header);
        EXPECT_EQ(layout.form, c.form);
        ASSERT_EQ(layout.find("data")->body_at, 80u);
        if (layout.form == "RIFF") {
            EXPECT_EQ(layout.form_size, 0xFFFFFFFCu);
            EXPECT_EQ(layout.find("data")->size, data_bytes);
        } else {
            EXPECT_EQ(layout.form_size, 0xFFFFFFFFu);
            // The ds64 body starts at byte 20 with the RIFF size, followed by the data size at 28
            // and the number of frames at 36. With two frames appended the first is 72 +
            // 4294967224 = 4294967296, the smallest value that needs more than 32 bits.
            EXPECT_EQ(le64_at(header, 20), 72 + data_bytes);
            EXPECT_EQ(le64_at(header, 28), data_bytes);
            EXPECT_EQ(le64_at(header, 36), data_bytes / 4);
        }
        // Starts where the skip ended. Eight bytes are asked for in both cases, but with one frame
        // only four are left, so that case relies on getting a short result.
        const Bytes tail = read_bytes_at(name, 80 + most_riff_data - 4, 8);
        const Bytes expected = c.frames_after_skip == 1 ? Bytes{0xFF, 0x3F, 0x01, 0xC0}
                                                        : Bytes{0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x1F, 0x01, 0xE0};
        // Conversion multiplies by 32767 and drops the fraction towards zero: 0.5 gives 16383.5,
        // stored as 16383 or 0x3FFF, low byte first.
        EXPECT_EQ(tail, expected);  // 16383, -16383, 8191, -8191
    }
}

// ---------------------------------------------------------------------------------
// Readable while written

TEST_F(Rf64WavWriterTest, TheHeaderOnDiskDescribesAudioThatIsInTheFile) {
    // 10 ms packets of 48 kHz stereo: the header is refreshed at each second of audio.
    const std::vector<float> packet = random_samples(480 * 2);
    Rf64WavWriter writer;
    writer.open(path("out.wav"), 48000, 2, WavSampleFormat::pcm16);
    // A header is due at each 48000 frames, or 100 packets. At 99 packets (47520 frames) it still
    // describes nothing, and at 250 (120000 frames) it describes the 96000 of the last full
    // second.
    const struct {
        int packets;
        std::uint32_t described_frames;
    } moments[] = {{0, 0}, {99, 0}, {100, 48000}, {150, 48000}, {250, 96000}};
    int appended = 0;
    for (const auto& moment : moments) {
        // The count carries over from one moment to the next, so each moment adds only the packets
        // still lacking: 99, then 1, 50 and 100.
        for (; appended < moment.packets; ++appended) writer.append(packet.data(), 480);
        SCOPED_TRACE(moment.packets);
        const Bytes file = read_bytes(path("out.wav"));
        const WavLayout layout = wav_layout(file);
        EXPECT_EQ(layout.form, "RIFF");
        EXPECT_EQ(layout.find("data")->size, moment.described_frames * 4);
        EXPECT_EQ(layout.form_size, layout.find("data")->body_at - 8 + moment.described_frames * 4);
        // The file may hold more audio than the header describes, but never less. It stops the
        // test because the slice below would otherwise run past the end of the bytes.
        ASSERT_GE(file.size(), layout.find("data")->body_at + moment.described_frames * 4);
        if (moment.described_frames > 0) {
            // A packet is 480 * 4 = 1920 bytes and a second is a whole number of packets, so the
            // last 1920 described bytes are exactly one packet.
            const Bytes last_described(file.begin() + static_cast<std::ptrdiff_t>(layout.find("data")->body_at +
                                                                                   moment.described_frames * 4 - 1920),
                                       file.begin() + static_cast<std::ptrdiff_t>(layout.find("data")->body_at +
                                                                                  moment.described_frames * 4));
            EXPECT_TRUE(last_described == converted(WavSampleFormat::pcm16, packet));
        }
    }
    // Asked for: everything appended is in the file and described.
    writer.refresh_header();
    const Bytes file = read_bytes(path("out.wav"));
    EXPECT_EQ(wav_layout(file).find("data")->size, 250u * 1920);
    // Equality here, unlike the check in the loop: after an explicit refresh no appended audio is
    // left waiting in memory, and no pad byte has been added.
    EXPECT_EQ(file.size(), wav_layout(file).find("data")->body_at + 250u * 1920);
}

// ---------------------------------------------------------------------------------
// Errors

TEST_F(Rf64WavWriterTest, AFormatTheHeaderCannotHoldIsRefusedBeforeTheFileIsMade) {
    // The channel limits come from the 16-bit field for bytes per frame: 32767 * 2 = 65534 and
    // 21845 * 3 = 65535 fit, while 16384 * 4 = 65536 does not. The last row overflows the 32-bit
    // bytes per second: 2000000000 * 8 * 4 is 64 billion.
    const struct {
        std::int32_t sample_rate;
        std::int32_t channels;
        WavSampleFormat format;
        const char* message;
    } cases[] = {
        {48000, 0, WavSampleFormat::pcm16, "channels must be 1 to 32767 for 16-bit samples, not 0"},
        {48000, -2, WavSampleFormat::pcm24, "channels must be 1 to 21845 for 24-bit samples, not -2"},
        {48000, 16384, WavSampleFormat::float32, "channels must be 1 to 16383 for 32-bit samples, not 16384"},
        {0, 2, WavSampleFormat::pcm16, "a WAV header cannot describe a sample rate of 0 Hz with 2 channels"},
        {2000000000, 8, WavSampleFormat::pcm32, "a WAV header cannot describe a sample rate of 2000000000 Hz"},
    };
    for (const auto& c : cases) {
        Rf64WavWriter writer;
        try {
            writer.open(path("out.wav"), c.sample_rate, c.channels, c.format);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& error) {
            // Looks for the text inside the message, as the last row gives only its beginning.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // Arguments must be checked before the file is created, or a refused call would leave an
        // empty file behind or truncate an existing one.
        EXPECT_FALSE(fs::exists(path("out.wav")));
    }
    Rf64WavWriter writer;
    // A path with a NUL inside would be cut there by a system call that takes a C string, creating
    // "out.wav" instead of the name given. It must be refused, and the empty directory below shows
    // that no shortened name was used.
    EXPECT_THROW(writer.open(path("out.wav") + std::string(1, '\0') + ".flac", 48000, 2, WavSampleFormat::pcm16),
                 std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(Rf64WavWriterTest, TheSystemsRefusalsNameTheFile) {
    Rf64WavWriter writer;
    const std::string missing = path("no/such/dir/out.wav");
    try {
        writer.open(missing, 48000, 2, WavSampleFormat::pcm16);
        ADD_FAILURE() << "opened " << missing;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to open output file: " + missing);
    }
    // A failed open leaves the writer not open, so an append is a misuse of the object
    // (logic_error) rather than a failure of the system, even with no frames to write.
    EXPECT_THROW(writer.append(nullptr, 0), std::logic_error);
#ifndef _WIN32
    // A full disk: every write fails.
    try {
        // The same writer is used again after its failed open. The device can be opened but
        // refuses each write, so the error already comes from open, when it writes the header.
        writer.open("/dev/full", 48000, 2, WavSampleFormat::pcm16);
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to write output file: /dev/full");
    }
#endif
}

#ifndef _WIN32
// A full disk, as a file size limit of 200,000 bytes in a child process: its writes fail
// past the limit, one second of audio after the last refresh of the header. The close
// makes the header describe every whole frame that reached the file.
TEST_F(Rf64WavWriterTest, AFailedWriteLeavesAHeaderThatDescribesWhatReachedTheFile) {
    const std::string name = path("out.wav");
    const std::string failure = "Failed to write output file: " + name;
    const std::vector<float> packet = random_samples(480 * 2);
    // The size limit applies to a whole process and would affect later tests, so it is set in a
    // child. The parent then inspects the file the child leaves.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // By default a write past the limit kills the process with this signal. When it is
        // ignored, the write fails with an error that the writer can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{200000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 0: the append and the close each raised the failure.
        int outcome = 1;
        Rf64WavWriter writer;
        writer.open(name, 48000, 2, WavSampleFormat::pcm16);
        try {
            // 1000 packets are 1,920,000 bytes, well past the limit, so the loop is expected to
            // end by an exception.
            for (int i = 0; i < 1000; ++i) writer.append(packet.data(), 480);
        } catch (const std::runtime_error& error) {
            // 2 means the append failed with the right message, 3 with another one; 1 remains if
            // it did not fail at all. Only from 2 can the close below bring the status to 0.
            outcome = error.what() == failure ? 2 : 3;
        }
        try {
            writer.close();
        } catch (const std::runtime_error& error) {
            if (outcome == 2 && error.what() == failure) outcome = 0;
        }
        // Leaves without running destructors or exit handlers, so the child neither removes the
        // directory the parent still needs nor goes on with the remaining tests.
        _exit(outcome);
    }
    int status = 0;
    // The file is read only after the child has ended, when its contents are final.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const Bytes file = read_bytes(name);
    const WavLayout layout = wav_layout(file);
    const std::uint64_t data_bytes = layout.find("data")->size;
    EXPECT_EQ(layout.form, "RIFF");
    // The 80-byte header and whole 4-byte frames fill the limit exactly.
    EXPECT_EQ(file.size(), 200000u);
    // The data size must be 200000 - 80 = 199920 bytes, or 49980 frames. The last periodic refresh
    // described 48000 of them, so the other 1980 are covered only because close rewrote the
    // header, which lies below the limit and can still be written.
    EXPECT_EQ(file.size(), layout.find("data")->body_at + data_bytes);
    EXPECT_EQ(layout.form_size, file.size() - 8);
    EXPECT_EQ(data_bytes % 4, 0u);
    const Bytes one_packet = converted(WavSampleFormat::pcm16, packet);
    Bytes expected;
    while (expected.size() < data_bytes) expected.insert(expected.end(), one_packet.begin(), one_packet.end());
    // The last packet reached the file only in part: 104 packets make 199680 bytes, and 240 bytes
    // of the next one follow. The loop builds 105 packets, which are cut to the size in the
    // header.
    expected.resize(data_bytes);
    EXPECT_TRUE(data_of(file, layout, data_bytes) == expected);
}
#endif

}  // namespace
