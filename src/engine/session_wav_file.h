// The file a capture session writes itself: 16-bit PCM WAV in the session's format,
// of any length (RF64 once it outgrows RIFF), fed on the capture thread with every
// block the reader gets, the gaps' silence included; a file of a fixed length takes
// the first frames only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture_session.h"
#include "rf64_wav_writer.h"

namespace kelvane {

class SessionWavFile final : public CapturedBlockWriter {
public:
    // `path` (UTF-8) is created when the session starts; with `seconds`, the file holds
    // the first round(seconds × rate) frames.
    explicit SessionWavFile(std::string path, std::optional<double> seconds = std::nullopt)
        : path_(std::move(path)), seconds_(seconds) {}

    void begin(std::int32_t sample_rate, std::int32_t channels) override {
        file_.open(path_, sample_rate, channels, WavSampleFormat::pcm16);
        if (seconds_) frames_left_ = static_cast<std::uint64_t>(std::llround(*seconds_ * sample_rate));
    }
    void append(const float* samples, std::size_t frames) override {
        if (frames_left_) {
            frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, *frames_left_));
            *frames_left_ -= frames;
        }
        if (frames) file_.append(samples, frames);
    }
    void finish() override { file_.close(); }

private:
    const std::string path_;
    const std::optional<double> seconds_;
    std::optional<std::uint64_t> frames_left_;  // unset: no end
    Rf64WavWriter file_;
};

}  // namespace kelvane
