// Reading back the WAV files the package writes: the tests' one reader of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// `count` bytes from `offset` on (fewer at the end of the file): the header and the
// tail of a file too large to read whole.
inline std::vector<std::uint8_t> read_bytes_at(const std::filesystem::path& path, std::uint64_t offset,
                                               std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline std::uint64_t le64_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return le32_at(bytes, offset) | (std::uint64_t{le32_at(bytes, offset + 4)} << 32);
}

// One chunk of a RIFF (or RF64) file: its id, the size its header gives, and where
// its body starts.
struct WavChunk {
    std::string id;
    std::uint32_t size;
    std::size_t body_at;
};

// The form ("RIFF" or "RF64"), its size field, and the chunks up to and including
// "data" (whose body may lie beyond `bytes`), each at its even offset.
struct WavLayout {
    std::string form;
    std::uint32_t form_size = 0;
    std::vector<WavChunk> chunks;

    const WavChunk* find(const std::string& id) const {
        for (const WavChunk& chunk : chunks) {
            if (chunk.id == id) return &chunk;
        }
        return nullptr;
    }
};

inline WavLayout wav_layout(const std::vector<std::uint8_t>& bytes) {
    WavLayout layout;
    if (bytes.size() < 12 || std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE") return layout;
    layout.form.assign(bytes.begin(), bytes.begin() + 4);
    layout.form_size = le32_at(bytes, 4);
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        WavChunk chunk{std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                       le32_at(bytes, at + 4), at + 8};
        layout.chunks.push_back(chunk);
        if (chunk.id == "data") break;
        at = chunk.body_at + chunk.size + chunk.size % 2;
    }
    return layout;
}

}  // namespace kelvane::test_io
