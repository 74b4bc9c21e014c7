// Reading back the WAV files the recorder writes: the tests' one reader of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "little_endian.h"

namespace kelvane::test_io {

// Offsets of the header fields the tests look at.
constexpr std::size_t riff_size_at = 4;
constexpr std::size_t data_size_at = 40;
constexpr std::size_t wav_data_at = 44;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 16-bit samples after the 44-byte header (a trailing odd byte is left out).
inline std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples;
    for (std::size_t at = wav_data_at; at + 1 < bytes.size(); at += 2) {
        samples.push_back(static_cast<std::int16_t>(le16_at(bytes, at)));
    }
    return samples;
}

}  // namespace kelvane::test_io
