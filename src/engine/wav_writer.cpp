#include "wav_writer.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <system_error>

#include "sample_conversion.h"
#include "utf8_path.h"

namespace kelvane {

namespace {

// Offsets of the two size fields, the only ones that change after the placeholder.
constexpr std::size_t riff_size_at = 4;
constexpr std::size_t data_size_at = 40;
constexpr std::uint32_t fmt_chunk_bytes = 16;
constexpr std::uint16_t integer_pcm_tag = 1;
constexpr std::uint16_t bits_per_sample = 8 * wav_bytes_per_sample;

// The most converted samples held back from the file: 64 KiB, a third of a second of
// 48 kHz stereo. The header refresh writes them out at least once a second of audio.
constexpr std::size_t staged_samples_capacity = 64 * 1024 / wav_bytes_per_sample;

struct WavHeader {
    std::uint8_t bytes[wav_header_bytes];
};

void put_le16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The placeholder (is_final false) has both size fields 0; the final header has the
// data size and the RIFF size.
WavHeader make_header(std::int32_t channels, std::int32_t sample_rate, std::uint32_t data_bytes, bool is_final) {
    const auto block_align = static_cast<std::uint16_t>(static_cast<std::uint16_t>(channels) * wav_bytes_per_sample);
    WavHeader header{};
    put_le32(header.bytes + 0, 0x46464952u);  // "RIFF"
    put_le32(header.bytes + riff_size_at, is_final ? data_bytes + wav_riff_size_overhead : 0u);
    put_le32(header.bytes + 8, 0x45564157u);   // "WAVE"
    put_le32(header.bytes + 12, 0x20746D66u);  // "fmt "
    put_le32(header.bytes + 16, fmt_chunk_bytes);
    put_le16(header.bytes + 20, integer_pcm_tag);
    put_le16(header.bytes + 22, static_cast<std::uint16_t>(channels));
    put_le32(header.bytes + 24, static_cast<std::uint32_t>(sample_rate));
    put_le32(header.bytes + 28, static_cast<std::uint32_t>(sample_rate) * block_align);
    put_le16(header.bytes + 32, block_align);
    put_le16(header.bytes + 34, bits_per_sample);
    put_le32(header.bytes + 36, 0x61746164u);  // "data"
    put_le32(header.bytes + data_size_at, is_final ? data_bytes : 0u);
    return header;
}

}  // namespace

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, std::int32_t channels, std::int32_t sample_rate) {
    // The platform's open takes a C string: a path with an embedded NUL would name a
    // different file.
    if (path.find('\0') != std::string::npos) return false;
    if (!staged_) staged_.reset(new (std::nothrow) std::int16_t[staged_samples_capacity]);
    if (!staged_) return false;
    staged_samples_ = 0;

    path_ = path_from_utf8(path);
    file_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) return false;

    channels_ = channels;
    sample_rate_ = sample_rate;
    data_bytes_written_ = 0;
    data_bytes_in_header_ = 0;
    // About one second of audio between refreshes of the header.
    header_refresh_bytes_ = std::max<std::uint32_t>(
        1u, static_cast<std::uint32_t>(sample_rate) * static_cast<std::uint32_t>(channels) * wav_bytes_per_sample);
    write_failed_ = false;
    size_limit_reached_ = false;
    const WavHeader placeholder = make_header(channels_, sample_rate_, 0, false);
    file_.write(reinterpret_cast<const char*>(placeholder.bytes), sizeof placeholder.bytes);
    return true;
}

std::uint32_t WavWriter::frame_bytes() const {
    return channels_ > 0 ? static_cast<std::uint32_t>(channels_) * wav_bytes_per_sample : wav_bytes_per_sample;
}

void WavWriter::write(const float* samples, std::size_t count) {
    if (!file_.is_open()) return;

    // Only whole frames up to the largest size the header can describe are appended.
    const std::uint32_t frame = frame_bytes();
    const std::uint32_t limit = max_wav_data_bytes - max_wav_data_bytes % frame;
    const std::uint64_t room = limit - data_bytes_written_;
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * wav_bytes_per_sample;
    if (bytes > room) {
        bytes = room - room % frame;
        if (!size_limit_reached_) {
            size_limit_reached_ = true;
            std::cerr << "Output file reached the WAV size limit; later audio is not written to it" << std::endl;
        }
    }
    if (bytes == 0) return;

    // Converted straight into the staging area, which goes to the stream whenever it
    // fills.
    std::size_t left = static_cast<std::size_t>(bytes / wav_bytes_per_sample);
    while (left > 0) {
        const std::size_t taken = std::min(left, staged_samples_capacity - staged_samples_);
        conversion::float_to_pcm16(samples, staged_.get() + staged_samples_, taken);
        staged_samples_ += taken;
        samples += taken;
        left -= taken;
        if (staged_samples_ == staged_samples_capacity) write_staged();
    }
    data_bytes_written_ += static_cast<std::uint32_t>(bytes);
    if (data_bytes_written_ - data_bytes_in_header_ >= header_refresh_bytes_) refresh_header();
}

// Hands the data written so far to the system, then the header's two sizes for it,
// so that a process killed at any moment leaves a file whose header describes audio
// that is in it. The final header is the same as without the refreshes.
void WavWriter::refresh_header() {
    data_bytes_in_header_ = data_bytes_written_;
    write_staged();
    if (!file_.good()) return;
    const std::ofstream::pos_type end = file_.tellp();  // writes out the buffered data
    const WavHeader header = make_header(channels_, sample_rate_, data_bytes_written_, true);
    file_.seekp(riff_size_at, std::ios::beg);
    file_.write(reinterpret_cast<const char*>(header.bytes + riff_size_at), 4);
    file_.seekp(data_size_at, std::ios::beg);
    file_.write(reinterpret_cast<const char*>(header.bytes + data_size_at), 4);
    file_.seekp(end);
    file_.flush();
}

void WavWriter::write_staged() {
    if (staged_samples_ == 0) return;
    file_.write(reinterpret_cast<const char*>(staged_.get()),
                static_cast<std::streamsize>(staged_samples_ * wav_bytes_per_sample));
    staged_samples_ = 0;
}

void WavWriter::flush() {
    if (!file_.is_open()) return;
    write_staged();
    file_.flush();
}

void WavWriter::finish() {
    if (!file_.is_open()) return;
    flush();
    file_.seekp(0, std::ios::beg);
    const WavHeader header = make_header(channels_, sample_rate_, data_bytes_written_, true);
    file_.write(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes);
    file_.flush();
    file_.close();
    // The stream's failure state is sticky from the open on: any failed write, flush,
    // seek or close of this file shows here.
    if (file_.fail()) {
        write_failed_ = true;
        describe_what_reached_the_file();
    }
}

void WavWriter::close() {
    if (!file_.is_open()) return;
    write_staged();
    file_.close();
}

// After a failed write (a full disk, say) the stream gave up, and its header may
// still be the placeholder. The file is opened again to make its header describe the
// whole frames that reached it, and cut after them. Rewriting bytes that exist needs
// no room on the disk. Only regular files: a device or pipe keeps what it got.
void WavWriter::describe_what_reached_the_file() {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_regular_file(path_, error)) return;
    const std::uintmax_t size = fs::file_size(path_, error);
    if (error) return;
    const std::uintmax_t reached = size > wav_header_bytes ? size - wav_header_bytes : 0;
    std::uint32_t data_bytes = static_cast<std::uint32_t>(std::min<std::uintmax_t>(reached, data_bytes_written_));
    data_bytes -= data_bytes % frame_bytes();

    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) return;
    const WavHeader header = make_header(channels_, sample_rate_, data_bytes, true);
    file.write(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes);
    file.close();
    const std::uintmax_t kept = std::uintmax_t{wav_header_bytes} + data_bytes;
    if (size > kept) fs::resize_file(path_, kept, error);
}

}  // namespace kelvane
