// A 16-bit PCM RIFF/WAVE file being written: a 44-byte little-endian header followed
// by the samples. The writer owns everything of the format: the header layout, the
// largest data size a header can describe, the conversion of float samples to 16
// bits, the header's refresh about once a second of audio, and whether any write to
// the file failed.
//
// Converted samples are gathered in a staging area and handed to the file in pieces of
// up to 64 KiB: a packet is 10 ms of audio, and a write of its own for each packet
// cost the recording more than anything else it does on a local disk (every write
// updates the file's times and its journal). The header refresh and the close write
// out what is staged, so what the header on disk describes is always in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Closes the file as close() does: staged samples are written, the header is not.
    ~WavWriter();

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

    // Closes the file as it is, without its final header (staged samples are written).
    void close();

    // Hands the staged samples and the stream's buffer to the system.
    void flush();

    // Some write, flush, seek or close of the file last opened failed.
    bool write_failed() const { return write_failed_; }
    std::uint32_t data_bytes() const { return data_bytes_written_; }

private:
    friend class RecorderSeam;

    std::uint32_t frame_bytes() const;
    void refresh_header();
    void write_staged();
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
    // Converted samples not yet handed to the stream.
    std::unique_ptr<std::int16_t[]> staged_;
    std::size_t staged_samples_ = 0;
};

}  // namespace kelvane
