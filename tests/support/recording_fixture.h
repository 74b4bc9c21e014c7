// Shared pieces of the engine tests that record through the fake backend: a private
// directory for output files, packet builders and WAV file readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fake_audio.h"

namespace kelvane::fake {

template <class Sample>
Packet packet_of(const std::vector<Sample>& samples, UINT32 frames, DWORD flags = 0) {
    Packet packet;
    packet.bytes.resize(samples.size() * sizeof(Sample));
    if (!samples.empty()) std::memcpy(packet.bytes.data(), samples.data(), packet.bytes.size());
    packet.frames = frames;
    packet.flags = flags;
    return packet;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::uint32_t le32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
    return value;
}

inline std::uint16_t le16_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// The 16-bit samples of a WAV file written by the recorder (after its 44-byte header).
inline std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// A test with the fake backend installed and a private output directory.
class FakeRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        // A name of this run's own: test programs of other checkouts may run the same
        // test at the same time, and each removes its directory when done.
        directory_ = std::filesystem::temp_directory_path() /
                     ("kelvane_test_" + name + "_" + std::to_string(std::random_device{}()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }

    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string path(const std::string& file) const { return (directory_ / file).string(); }

    FakeAudio fake_;
    std::filesystem::path directory_;
};

}  // namespace kelvane::fake
