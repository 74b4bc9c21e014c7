#include "rf64_wav_writer.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>

#include "sample_conversion.h"
#include "utf8_path.h"

namespace kelvane {

namespace {

constexpr std::uint16_t pcm_tag = 1;
constexpr std::uint16_t ieee_float_tag = 3;
constexpr std::uint16_t extensible_tag = 0xFFFE;
// The sub-formats of an extensible header: the tag they stand for, in the GUID
// 0000xxxx-0000-0010-8000-00AA00389B71, stored as its fields in little-endian order.
constexpr std::uint8_t sub_format_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The "ds64" body: RIFF size, data size and sample count (64 bits each), and the
// length of a table of other chunk sizes (none here). The "JUNK" chunk holding its
// room has the same size, so the header keeps its length when it becomes RF64.
constexpr std::uint32_t ds64_body_bytes = 28;
constexpr std::uint32_t size_unknown = 0xFFFFFFFFu;

// Converted samples held back from the file: 64 KiB, a third of a second of 48 kHz
// 16-bit stereo. A write of its own per packet would update the file's times and its
// journal a hundred times a second.
constexpr std::size_t staging_bytes = 64 * 1024;

std::uint32_t bytes_per_sample(WavSampleFormat format) {
    switch (format) {
        case WavSampleFormat::pcm16: return 2;
        case WavSampleFormat::pcm24: return 3;
        case WavSampleFormat::pcm32:
        case WavSampleFormat::float32: return 4;
    }
    return 2;
}

bool is_float(WavSampleFormat format) { return format == WavSampleFormat::float32; }

// The convention: plain PCM only up to two channels of 16 bits, plain float only up
// to two channels; everything else says its valid bits and speaker positions.
bool needs_extensible(WavSampleFormat format, std::int32_t channels) {
    return channels > 2 || format == WavSampleFormat::pcm24 || format == WavSampleFormat::pcm32;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_id(std::vector<std::uint8_t>& out, const char (&id)[5]) { out.insert(out.end(), id, id + 4); }

}  // namespace

std::uint32_t conventional_channel_mask(std::int32_t channels) {
    // Front left 0x1, front right 0x2, front centre 0x4, low frequency 0x8, back left
    // 0x10, back right 0x20, back centre 0x100, side left 0x200, side right 0x400.
    switch (channels) {
        case 1: return 0x4;
        case 2: return 0x3;
        case 3: return 0x7;
        case 4: return 0x33;
        case 5: return 0x37;
        case 6: return 0x3F;
        case 7: return 0x13F;
        case 8: return 0x63F;
        default: return 0;
    }
}

Rf64WavWriter::~Rf64WavWriter() {
    try {
        close();
    } catch (const std::exception&) {
        // A destructor cannot report it; whoever cares calls close().
    }
}

void Rf64WavWriter::open(const std::string& path, std::int32_t sample_rate, std::int32_t channels,
                         WavSampleFormat format) {
    open(path, sample_rate, channels, format, conventional_channel_mask(channels));
}

void Rf64WavWriter::open(const std::string& path, std::int32_t sample_rate, std::int32_t channels,
                         WavSampleFormat format, std::uint32_t channel_mask) {
    const std::uint32_t sample_bytes = bytes_per_sample(format);
    // The header holds the frame size in 16 bits and the byte rate in 32.
    const std::int32_t most_channels = static_cast<std::int32_t>(0xFFFFu / sample_bytes);
    if (channels < 1 || channels > most_channels) {
        throw std::invalid_argument("channels must be 1 to " + std::to_string(most_channels) + " for " +
                                    std::to_string(8 * sample_bytes) + "-bit samples, not " +
                                    std::to_string(channels));
    }
    const std::uint64_t frame_bytes = std::uint64_t{sample_bytes} * static_cast<std::uint32_t>(channels);
    if (sample_rate < 1 || std::uint64_t(sample_rate) * frame_bytes > 0xFFFFFFFFu) {
        throw std::invalid_argument("a WAV header cannot describe a sample rate of " + std::to_string(sample_rate) +
                                    " Hz with " + std::to_string(channels) + " channels");
    }
    // The platform's open takes a C string: a path with a NUL would name another file.
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("the path holds a NUL character");
    close();
    if (!staged_) staged_.reset(new std::uint8_t[staging_bytes]);

    path_ = path;
    sample_rate_ = sample_rate;
    channels_ = channels;
    format_ = format;
    channel_mask_ = channel_mask;
    sample_bytes_ = sample_bytes;
    frame_bytes_ = static_cast<std::uint32_t>(frame_bytes);
    data_bytes_ = 0;
    data_bytes_in_header_ = 0;
    header_refresh_bytes_ = std::uint64_t(sample_rate) * frame_bytes;  // about a second of audio
    is_rf64_ = false;
    staged_bytes_ = 0;

    native_path_ = path_from_utf8(path);
    file_.clear();
    file_.open(native_path_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) throw std::runtime_error("Failed to open output file: " + path_);
    const std::vector<std::uint8_t> empty = header(0);
    file_.write(reinterpret_cast<const char*>(empty.data()), static_cast<std::streamsize>(empty.size()));
    file_.flush();
    if (file_.fail()) {
        file_.close();
        throw std::runtime_error("Failed to write output file: " + path_);
    }
}

std::vector<std::uint8_t> Rf64WavWriter::header(std::uint64_t padded_data_bytes) const {
    const bool extensible = needs_extensible(format_, channels_);
    const bool has_fact = is_float(format_);
    const std::uint32_t fmt_bytes = extensible ? 40 : has_fact ? 18 : 16;
    const std::uint32_t header_bytes = 12 + (8 + ds64_body_bytes) + (8 + fmt_bytes) + (has_fact ? 12 : 0) + 8;
    const std::uint64_t riff_size = header_bytes - 8 + padded_data_bytes;
    const bool rf64 = riff_size > riff_size_limit_;
    const std::uint64_t frames = data_bytes_ / frame_bytes_;

    std::vector<std::uint8_t> out;
    out.reserve(header_bytes);
    put_id(out, rf64 ? "RF64" : "RIFF");
    put_le(out, rf64 ? size_unknown : riff_size, 4);
    put_id(out, "WAVE");
    put_id(out, rf64 ? "ds64" : "JUNK");
    put_le(out, ds64_body_bytes, 4);
    put_le(out, rf64 ? riff_size : 0, 8);
    put_le(out, rf64 ? data_bytes_ : 0, 8);
    put_le(out, rf64 ? frames : 0, 8);
    put_le(out, 0, 4);

    const std::uint16_t tag = extensible ? extensible_tag : has_fact ? ieee_float_tag : pcm_tag;
    put_id(out, "fmt ");
    put_le(out, fmt_bytes, 4);
    put_le(out, tag, 2);
    put_le(out, static_cast<std::uint32_t>(channels_), 2);
    put_le(out, static_cast<std::uint32_t>(sample_rate_), 4);
    put_le(out, std::uint64_t(sample_rate_) * frame_bytes_, 4);
    put_le(out, frame_bytes_, 2);
    put_le(out, 8 * sample_bytes_, 2);
    if (fmt_bytes > 16) put_le(out, fmt_bytes - 18, 2);  // the size of what follows
    if (extensible) {
        put_le(out, 8 * sample_bytes_, 2);  // every bit of the container is valid
        put_le(out, channel_mask_, 4);
        put_le(out, has_fact ? ieee_float_tag : pcm_tag, 2);
        out.insert(out.end(), std::begin(sub_format_tail), std::end(sub_format_tail));
    }
    if (has_fact) {
        put_id(out, "fact");
        put_le(out, 4, 4);
        put_le(out, rf64 ? size_unknown : frames, 4);
    }
    put_id(out, "data");
    put_le(out, rf64 ? size_unknown : data_bytes_, 4);
    return out;
}

void Rf64WavWriter::append(const float* samples, std::size_t frames) {
    if (!is_open()) throw std::logic_error("the WAV file is not open");
    const std::size_t count = frames * static_cast<std::size_t>(channels_);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t room = (staging_bytes - staged_bytes_) / sample_bytes_;
        if (room == 0) {
            write_staged();
            continue;
        }
        const std::size_t taken = std::min(room, count - done);
        std::uint8_t* at = staged_.get() + staged_bytes_;
        switch (format_) {
            case WavSampleFormat::pcm16:
                // The staging area is aligned and holds whole 16-bit samples; the file
                // and the host are little-endian.
                conversion::float_to_pcm16(samples + done, reinterpret_cast<std::int16_t*>(at), taken);
                break;
            case WavSampleFormat::pcm24: conversion::float_to_pcm24(samples + done, at, taken); break;
            case WavSampleFormat::pcm32: conversion::float_to_pcm32(samples + done, at, taken); break;
            case WavSampleFormat::float32: conversion::float_to_float_bytes(samples + done, at, taken); break;
        }
        staged_bytes_ += taken * sample_bytes_;
        done += taken;
    }
    data_bytes_ += std::uint64_t{count} * sample_bytes_;
    if (data_bytes_ - data_bytes_in_header_ >= header_refresh_bytes_) refresh_header();
}

void Rf64WavWriter::refresh_header() {
    if (!is_open()) throw std::logic_error("the WAV file is not open");
    write_staged();
    write_header(data_bytes_);
}

// The audio reaches the system before the header that describes it.
void Rf64WavWriter::write_header(std::uint64_t padded_data_bytes) {
    file_.flush();
    const std::ofstream::pos_type end = file_.tellp();
    const std::vector<std::uint8_t> bytes = header(padded_data_bytes);
    file_.seekp(0, std::ios::beg);
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file_.seekp(end);
    file_.flush();
    check_written();
    is_rf64_ = bytes[1] == 'F';
    data_bytes_in_header_ = data_bytes_;
}

void Rf64WavWriter::write_staged() {
    if (staged_bytes_ == 0) return;
    file_.write(reinterpret_cast<const char*>(staged_.get()), static_cast<std::streamsize>(staged_bytes_));
    staged_bytes_ = 0;
    check_written();
}

void Rf64WavWriter::close() {
    if (!is_open()) return;
    try {
        write_staged();
        // A chunk of an odd size is followed by a pad byte, which the RIFF size counts.
        std::uint64_t padded = data_bytes_;
        if (padded % 2 != 0) {
            file_.put('\0');
            ++padded;
        }
        write_header(padded);
    } catch (const std::exception&) {
        file_.close();
        describe_what_reached_the_file();
        throw;
    }
    file_.close();
    if (file_.fail()) {
        describe_what_reached_the_file();
        check_written();
    }
}

// After a failed write (a full disk, say) the header on disk may lag behind what
// reached the file by up to a second of audio. The file is opened again to make its
// header describe the whole frames that reached it, and cut after them: rewriting
// bytes that exist needs no room on the disk. Only regular files: a device or pipe
// keeps what it got.
void Rf64WavWriter::describe_what_reached_the_file() {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_regular_file(native_path_, error)) return;
    const std::uintmax_t size = fs::file_size(native_path_, error);
    const std::uint64_t header_bytes = header(0).size();
    if (error || size < header_bytes) return;
    const std::uint64_t reached = std::min<std::uint64_t>(size - header_bytes, data_bytes_);
    data_bytes_ = reached - reached % frame_bytes_;
    // A pad byte is counted only where it is in the file.
    const std::uint64_t padded = data_bytes_ + (data_bytes_ % 2 != 0 && size > header_bytes + data_bytes_ ? 1 : 0);

    std::fstream file(native_path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) return;
    const std::vector<std::uint8_t> bytes = header(padded);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    is_rf64_ = bytes[1] == 'F';
    if (size > header_bytes + padded) fs::resize_file(native_path_, header_bytes + padded, error);
}

// The stream's failure state is sticky: any failed write, flush, seek or close shows.
void Rf64WavWriter::check_written() {
    if (file_.fail()) throw std::runtime_error("Failed to write output file: " + path_);
}

}  // namespace kelvane
