// Test signals in a WAVEFORMATEX's sample format, and finding them in a recording.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio_platform.h"

namespace kelvane::test {

// A sample of `format` (float32, s16 or s32) as a value in [-1, 1), and back.
inline double decode_sample(const WAVEFORMATEX& format, const std::uint8_t* at) {
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    if (format.wBitsPerSample == 16) {
        std::int16_t value;
        std::memcpy(&value, at, sizeof value);
        return value / 32768.0;
    }
    std::int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value / 2147483648.0;
}

inline void encode_sample(const WAVEFORMATEX& format, double value, std::uint8_t* at) {
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        auto sample = static_cast<float>(value);
        std::memcpy(at, &sample, sizeof sample);
    } else if (format.wBitsPerSample == 16) {
        auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
        std::memcpy(at, &sample, sizeof sample);
    } else {
        auto sample = static_cast<std::int32_t>(std::llround(value * 2147483647.0));
        std::memcpy(at, &sample, sizeof sample);
    }
}

inline std::string pacat_format_options(const WAVEFORMATEX& format, const std::string& channel_map) {
    const char* sample_format = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float32le"
                                : format.wBitsPerSample == 16              ? "s16le"
                                                                           : "s32le";
    return std::string("--format=") + sample_format + " --rate=" + std::to_string(format.nSamplesPerSec) +
           " --channels=" + std::to_string(format.nChannels) + " --channel-map=" + channel_map;
}

// A lead-in tone (the server may turn a new stream's first frames into zeros), then a
// pseudo-random pattern that cannot occur by chance, then silence.
struct TestSignal {
    std::vector<std::uint8_t> bytes;
    std::size_t pattern_offset = 0;  // bytes
    std::size_t pattern_size = 0;    // bytes
};

// `seed` is where the pattern generator starts: another seed, another pattern.
inline TestSignal make_test_signal(const WAVEFORMATEX& format, double lead_in_seconds, double pattern_seconds,
                                   double tail_seconds, std::uint32_t seed = 12345) {
    const std::size_t sample_bytes = format.wBitsPerSample / 8;
    auto frames_of = [&](double seconds) { return static_cast<std::size_t>(seconds * format.nSamplesPerSec); };
    const std::size_t lead_in = frames_of(lead_in_seconds), pattern = frames_of(pattern_seconds);
    const std::size_t total = lead_in + pattern + frames_of(tail_seconds);

    TestSignal signal;
    signal.bytes.assign(total * format.nBlockAlign, 0);
    signal.pattern_offset = lead_in * format.nBlockAlign;
    signal.pattern_size = pattern * format.nBlockAlign;
    std::uint32_t state = seed;
    for (std::size_t frame = 0; frame < lead_in + pattern; ++frame) {
        for (std::size_t channel = 0; channel < format.nChannels; ++channel) {
            double value;
            if (frame < lead_in) {
                value = 0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / format.nSamplesPerSec);
            } else {
                state = state * 1664525u + 1013904223u;
                value = static_cast<double>(state >> 8) / (1u << 24) - 0.5;  // [-0.5, 0.5)
            }
            encode_sample(format, value, &signal.bytes[frame * format.nBlockAlign + channel * sample_bytes]);
        }
    }
    return signal;
}

// The frame of `captured` where `pattern` starts, every sample within `tolerance`.
inline std::optional<std::size_t> find_pattern(const WAVEFORMATEX& format, const std::vector<std::uint8_t>& captured,
                                        const std::uint8_t* pattern, std::size_t pattern_bytes, double tolerance) {
    const std::size_t sample_bytes = format.wBitsPerSample / 8;
    auto decode_all = [&](const std::uint8_t* bytes, std::size_t size) {
        std::vector<double> samples(size / sample_bytes);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = decode_sample(format, bytes + i * sample_bytes);
        return samples;
    };
    std::vector<double> haystack = decode_all(captured.data(), captured.size());
    std::vector<double> needle = decode_all(pattern, pattern_bytes);
    if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
    for (std::size_t start = 0; start + needle.size() <= haystack.size(); start += format.nChannels) {
        std::size_t i = 0;
        while (i < needle.size() && std::fabs(haystack[start + i] - needle[i]) <= tolerance) ++i;
        if (i == needle.size()) return start / format.nChannels;
    }
    return std::nullopt;
}

// Whether a captured float32 stream holds a run of frames at `level` (within the
// resampler's ripple) from byte `from` on.
inline bool holds_level(const std::vector<std::uint8_t>& captured, std::size_t from, float level) {
    int run = 0;
    for (std::size_t at = from; at + sizeof(float) <= captured.size(); at += sizeof(float)) {
        float sample;
        std::memcpy(&sample, &captured[at], sizeof sample);
        run = std::fabs(sample - level) < 0.01f ? run + 1 : 0;
        if (run >= 200) return true;
    }
    return false;
}

}  // namespace kelvane::test
