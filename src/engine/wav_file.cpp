// The WAV output file: a 44-byte header, rewritten with the final sizes at stop,
// followed by 16-bit PCM samples.
#include <iostream>
#include <memory>
#ifdef _WIN32
#include <filesystem>
#endif

#include "audio_recorder_impl.h"
#include "sample_conversion.h"
#include "wav_header.h"

namespace kelvane {

WavHeader make_wav_header(std::int32_t channels, std::int32_t sample_rate, std::uint32_t data_bytes, bool is_final) {
    const std::uint16_t block_align = static_cast<std::uint16_t>(static_cast<std::uint16_t>(channels) * 2u);
    WavHeader header{};
    put_le32(header.bytes + 0, 0x46464952u);  // "RIFF"
    put_le32(header.bytes + 4, is_final ? data_bytes + 36u : 0u);
    put_le32(header.bytes + 8, 0x45564157u);   // "WAVE"
    put_le32(header.bytes + 12, 0x20746D66u);  // "fmt "
    put_le32(header.bytes + 16, 16u);
    put_le16(header.bytes + 20, WAVE_FORMAT_PCM);
    put_le16(header.bytes + 22, static_cast<std::uint16_t>(channels));
    put_le32(header.bytes + 24, static_cast<std::uint32_t>(sample_rate));
    put_le32(header.bytes + 28, static_cast<std::uint32_t>(sample_rate) * block_align);
    put_le16(header.bytes + 32, block_align);
    put_le16(header.bytes + 34, 16u);
    put_le32(header.bytes + 36, 0x61746164u);  // "data"
    put_le32(header.bytes + 40, is_final ? data_bytes : 0u);
    return header;
}

bool AudioRecorder::Impl::begin_wav_file() {
    // The platform's open takes a C string: a path with an embedded NUL would name a
    // different file.
    if (output_path_.find('\0') != std::string::npos) return false;

#ifdef _WIN32
    // The path is UTF-8; a narrow path would be read in the process's ANSI code page
    // there, so it is opened by its UTF-16 name.
    output_file_.open(std::filesystem::u8path(output_path_), std::ios::out | std::ios::binary | std::ios::trunc);
#else
    output_file_.open(output_path_, std::ios::out | std::ios::binary | std::ios::trunc);
#endif
    if (!output_file_.is_open()) return false;

    data_bytes_written_ = 0;
    file_write_failed_ = false;
    file_size_limit_reached_ = false;
    const WavHeader placeholder = make_wav_header(channels_, sample_rate_, 0, false);
    output_file_.write(reinterpret_cast<const char*>(placeholder.bytes), sizeof placeholder.bytes);
    return true;
}

void AudioRecorder::Impl::write_wav_samples(const float* samples, UINT32 count) {
    if (!output_file_.is_open()) return;
    std::lock_guard<std::mutex> lock(file_mutex_);

    // Only whole frames up to the largest size the header can describe are appended.
    const std::uint32_t frame_bytes = channels_ > 0 ? static_cast<std::uint32_t>(channels_) * 2u : 2u;
    const std::uint32_t limit = max_wav_data_bytes - max_wav_data_bytes % frame_bytes;
    const std::uint64_t room = limit - data_bytes_written_;
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * 2u;
    if (bytes > room) {
        bytes = room - room % frame_bytes;
        if (!file_size_limit_reached_) {
            file_size_limit_reached_ = true;
            std::cerr << "Output file reached the WAV size limit; later audio is not written to it" << std::endl;
        }
    }
    if (bytes == 0) return;

    const std::size_t sample_count = static_cast<std::size_t>(bytes / 2);
    std::unique_ptr<std::int16_t[]> pcm(new std::int16_t[sample_count]);
    conversion::float_to_pcm16(samples, pcm.get(), sample_count);
    output_file_.write(reinterpret_cast<const char*>(pcm.get()), static_cast<std::streamsize>(bytes));
    data_bytes_written_ += static_cast<std::uint32_t>(bytes);
}

void AudioRecorder::Impl::finalize_wav_file() {
    if (!output_file_.is_open()) return;
    output_file_.flush();
    output_file_.seekp(0, std::ios::beg);
    const WavHeader header = make_wav_header(channels_, sample_rate_, data_bytes_written_, true);
    output_file_.write(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes);
    output_file_.flush();
    output_file_.close();
    // The stream's failure state is sticky from the open on: any failed write, flush,
    // seek or close of this file shows here.
    if (output_file_.fail()) file_write_failed_ = true;
}

}  // namespace kelvane
