// The file a capture session writes itself: 16-bit PCM WAV in the session's format,
// of any length (RF64 once it outgrows RIFF), fed on the capture thread with every
// block the reader gets, the gaps' silence included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "capture_session.h"
#include "rf64_wav_writer.h"

namespace kelvane {

class SessionWavFile final : public CapturedBlockWriter {
public:
    // `path` (UTF-8) is created when the session starts.
    explicit SessionWavFile(std::string path) : path_(std::move(path)) {}

    void begin(std::int32_t sample_rate, std::int32_t channels) override {
        file_.open(path_, sample_rate, channels, WavSampleFormat::pcm16);
    }
    void append(const float* samples, std::size_t frames) override { file_.append(samples, frames); }
    void finish() override { file_.close(); }

private:
    const std::string path_;
    Rf64WavWriter file_;
};

}  // namespace kelvane
