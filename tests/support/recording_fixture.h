// Shared pieces of the engine tests: a private directory for output files, the fake
// backend with a packet builder, and (through wav_reader.h) the reader of the files.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "audio_recorder.h"
#include "fake_audio.h"
#include "little_endian.h"
#include "platform_probes.h"
#include "wav_reader.h"

namespace kelvane::test_io {

// A test with a private directory for its files, removed when the test ends. Its name
// holds the test's name and a random part: test programs of other checkouts may run
// the same test at the same time.
class PrivateDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        directory_ = probe::make_private_directory(::testing::TempDir(), "kelvane_" + name + "_");
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string path(const std::string& file) const { return (directory_ / file).string(); }

    std::filesystem::path directory_;
};

}  // namespace kelvane::test_io

namespace kelvane::fake {

// A packet of `samples`, laid out as a device delivers them.
template <class Sample>
Packet packet_of(const std::vector<Sample>& samples, UINT32 frames, DWORD flags = 0) {
    Packet packet;
    packet.bytes = test_io::le_bytes(samples);
    packet.frames = frames;
    packet.flags = flags;
    return packet;
}

// What `recorder`'s start threw, or "" when it started.
inline std::string start_error(AudioRecorder& recorder) {
    try {
        recorder.start();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A test with the fake backend installed and a private output directory.
class FakeRecordingTest : public test_io::PrivateDirectoryTest {
protected:
    FakeAudio fake_;
};

}  // namespace kelvane::fake
