// A WAV file of any length written from float samples: a plain RIFF/WAVE file while
// its sizes fit in RIFF's 32-bit fields, an RF64 file once they do not.
//
//     kelvane::Rf64WavWriter writer;
//     writer.open("talk.wav", 48000, 2, kelvane::WavSampleFormat::pcm16);
//     writer.append(samples, frames);   // interleaved floats, frames * channels of them
//     writer.refresh_header();          // optional: the header is also refreshed once
//                                       // per second of audio
//     writer.close();                   // the final sizes
//
// The header is the one the convention asks for: WAVE_FORMAT_PCM (tag 1) for 16-bit
// PCM in one or two channels, WAVE_FORMAT_IEEE_FLOAT (tag 3, with its "fact"
// chunk) for floats in one or two channels, WAVE_FORMAT_EXTENSIBLE for more channels
// or PCM of more than 16 bits. Between "WAVE" and "fmt " a "JUNK" chunk holds the
// room of a "ds64" chunk: when the file outgrows RIFF, the header is rewritten in
// place as "RF64" with the 64-bit sizes in "ds64" and 0xFFFFFFFF in the 32-bit fields,
// and not a byte of audio moves.
//
// From open on, the file on disk is always readable: its header describes audio that
// is in the file (at first none). Converted samples are staged and handed to the file
// in pieces of 64 KiB; each header refresh writes out what is staged first, then the
// header, so that a process killed at any moment leaves a file that reads up to the
// last refresh.
//
// Errors are exceptions: std::invalid_argument for a format the header cannot
// describe or a path with a NUL; std::runtime_error "Failed to open output file: PATH"
// and "Failed to write output file: PATH" when the system refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

enum class WavSampleFormat { pcm16, pcm24, pcm32, float32 };

// The speaker positions the convention gives `channels` channels when nothing says
// otherwise (mono is front centre, stereo front left and right, 6 channels 5.1, 8
// channels 7.1); 0, no positions, for other counts.
std::uint32_t conventional_channel_mask(std::int32_t channels);

class Rf64WavWriter {
public:
    Rf64WavWriter() = default;
    Rf64WavWriter(const Rf64WavWriter&) = delete;
    Rf64WavWriter& operator=(const Rf64WavWriter&) = delete;
    // Closes the file as close() does, ignoring errors.
    ~Rf64WavWriter();

    // Creates or truncates the file at `path` (UTF-8) and writes the header of an empty
    // recording. `channel_mask` is written only where the header is extensible. A file
    // already open is closed first.
    void open(const std::string& path, std::int32_t sample_rate, std::int32_t channels, WavSampleFormat format);
    void open(const std::string& path, std::int32_t sample_rate, std::int32_t channels, WavSampleFormat format,
              std::uint32_t channel_mask);
    bool is_open() const { return file_.is_open(); }

    // Appends `frames` frames of interleaved samples, `frames * channels` floats in
    // [-1, 1] (beyond it clipped).
    void append(const float* samples, std::size_t frames);

    // Writes out what is staged, then the header for everything appended.
    void refresh_header();

    // The final header, then closes the file. Nothing when the file is not open. Also
    // after an error the file is closed; when some write failed, its header is made to
    // describe the whole frames that reached it, and the error is thrown.
    void close();

    // Frames appended; after a close that failed, the frames the file holds.
    std::uint64_t frames() const { return data_bytes_ / frame_bytes_; }
    // Whether the header describes the file as RF64 (since some refresh or the close).
    bool is_rf64() const { return is_rf64_; }

private:
    friend struct Rf64WavWriterSeam;

    std::vector<std::uint8_t> header(std::uint64_t padded_data_bytes) const;
    void write_header(std::uint64_t padded_data_bytes);
    void write_staged();
    void check_written();
    void describe_what_reached_the_file();

    std::ofstream file_;
    std::string path_;
    std::filesystem::path native_path_;
    std::int32_t sample_rate_ = 0;
    std::int32_t channels_ = 0;
    WavSampleFormat format_ = WavSampleFormat::pcm16;
    std::uint32_t channel_mask_ = 0;
    std::uint32_t sample_bytes_ = 2;
    std::uint32_t frame_bytes_ = 2;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t data_bytes_in_header_ = 0;
    std::uint64_t header_refresh_bytes_ = 0;
    // The largest RIFF size a 32-bit field holds; past it the file is RF64. Lowered
    // by tests, so that the switch is seen without writing 4 GiB.
    std::uint64_t riff_size_limit_ = 0xFFFFFFFFu;
    bool is_rf64_ = false;
    std::unique_ptr<std::uint8_t[]> staged_;
    std::size_t staged_bytes_ = 0;
};

}  // namespace kelvane
