// A 16-bit PCM RIFF/WAVE file being written: a 44-byte little-endian header followed
// by the samples. The writer owns everything of the format: the header layout, the
// largest data size a header can describe, the conversion of float samples to 16
// bits, the header's refresh about once a second of audio, and whether any write to
// the file failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "reused_buffer.h"

namespace kelvane {

constexpr std::uint32_t wav_header_bytes = 44;
// The RIFF size counts what follows its own field: the rest of the header and the data.
constexpr std::uint32_t wav_riff_size_overhead = wav_header_bytes - 8;
constexpr std::uint32_t wav_bytes_per_sample = 2;
// The largest number of data bytes a header can describe: the RIFF size must fit in
// 32 bits.
constexpr std::uint32_t max_wav_data_bytes = 0xFFFFFFFFu - wav_riff_size_overhead;

class WavWriter {
public:
    // Creates or truncates the file at `path` (UTF-8) and writes a placeholder header,
    // both sizes 0. False when the file cannot be opened; a path with an embedded NUL
    // is refused, as it would name a different file.
    bool open(const std::string& path, std::int32_t channels, std::int32_t sample_rate);
    bool is_open() const { return file_.is_open(); }

    // Appends `count` float samples as 16-bit samples: whole frames, up to the largest
    // size the header can describe. Nothing when the file is not open.
    void write(const float* samples, std::size_t count);

    // Writes the final header and closes the file. When some write, flush, seek or
    // close failed, the header is made to describe the whole frames that reached the
    // file. Nothing when the file is not open.
    void finish();

    // Closes the file as it is, without its final header.
    void close();

    // Some write, flush, seek or close of the file last opened failed.
    bool write_failed() const { return write_failed_; }
    std::uint32_t data_bytes() const { return data_bytes_written_; }

private:
    friend class RecorderSeam;

    std::uint32_t frame_bytes() const;
    void refresh_header();
    void describe_what_reached_the_file();

    std::ofstream file_;
    std::filesystem::path path_;
    std::int32_t channels_ = 0;
    std::int32_t sample_rate_ = 0;
    std::uint32_t data_bytes_written_ = 0;
    // Data bytes that the header on disk describes; it is brought up to date about
    // once a second of audio, so that a killed process leaves a readable file.
    std::uint32_t data_bytes_in_header_ = 0;
    std::uint32_t header_refresh_bytes_ = 0;
    bool write_failed_ = false;
    bool size_limit_reached_ = false;
    ReusedBuffer<std::int16_t> pcm_;
};

}  // namespace kelvane
