// Cost of the capture thread's per-packet work: one 10 ms packet (480 stereo frames at
// 48 kHz) converted, handed to a no-op callback and appended to an open WAV file, for
// each device sample format. Prints the median time per packet over several rounds
// and its share of the 10 ms of audio the packet holds. Then the cost of bringing the
// WAV header up to date while recording: the same float32 work with the header
// refreshed never, once a second of audio (what the recorder does) and after every
// packet, in alternating rounds; one refresh costs the difference between the last
// and the first, shown against the second of audio it covers.
//
// Usage: process_packet_bench [output directory]   (default /tmp)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_recorder_impl.h"
#include "recorder_seam.h"
#include "sample_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT32 frames_per_packet = 480;
constexpr int channels = 2;
constexpr int packets_per_round = 5000;  // 50 s of audio, about 9.6 MB of file
constexpr int rounds = 9;

struct Format {
    const char* name;
    WORD tag;
    WORD bits;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Fills the packet with random float32 samples in [-1, 1].
void fill_with_floats(std::vector<std::uint8_t>& packet, std::mt19937& random) {
    std::vector<float> samples(packet.size() / sizeof(float));
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    for (float& sample : samples) sample = level(random);
    std::memcpy(packet.data(), samples.data(), packet.size());
}

// One round: a fresh recorder with an open file processes packets_per_round copies of
// the packet. Returns the time per packet in ns, or a negative value when the file
// cannot be opened. header_refresh_bytes 0 keeps the recorder's own interval.
double time_one_round(const std::string& path, const std::vector<std::uint8_t>& packet,
                      kelvane::PacketConversion to_float, std::uint32_t header_refresh_bytes) {
    kelvane::AudioRecorder::Impl recorder(path, 48000, channels);
    kelvane::RecorderSeam seam(recorder);
    seam.set_device_format(48000, channels);
    seam.set_callback([](const float*, std::size_t, int, double) {});
    if (!recorder.begin_wav_file()) {
        std::fprintf(stderr, "cannot open %s\n", seam.output_path().c_str());
        return -1.0;
    }
    if (header_refresh_bytes != 0) seam.set_header_refresh_bytes(header_refresh_bytes);
    seam.set_recording(true);
    auto began = Clock::now();
    for (int i = 0; i < packets_per_round; ++i) {
        recorder.process_packet(packet.data(), frames_per_packet, to_float, false);
    }
    auto took = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    seam.set_recording(false);
    recorder.finalize_wav_file();
    return took / packets_per_round;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : "/tmp";
    const Format formats[] = {{"float32", WAVE_FORMAT_IEEE_FLOAT, 32},
                              {"pcm16", WAVE_FORMAT_PCM, 16},
                              {"pcm32", WAVE_FORMAT_PCM, 32}};

    std::printf("process_packet: %u frames x %d channels (10 ms at 48 kHz), no-op callback, open file\n",
                frames_per_packet, channels);
    std::printf("%-10s %14s %16s\n", "format", "ns per packet", "share of 10 ms");

    std::mt19937 random(1);
    std::vector<std::uint8_t> packet(frames_per_packet * channels * 4);
    for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());

    const std::string path = directory + "/process_packet_bench.wav";
    for (const Format& format : formats) {
        if (format.tag == WAVE_FORMAT_IEEE_FLOAT) fill_with_floats(packet, random);
        WAVEFORMATEX device{};
        device.wFormatTag = format.tag;
        device.nChannels = channels;
        device.nSamplesPerSec = 48000;
        device.wBitsPerSample = format.bits;
        const kelvane::PacketConversion to_float = kelvane::sample_format_of(&device).to_float;

        std::vector<double> per_packet_ns;
        for (int round = 0; round < rounds; ++round) {
            const double ns = time_one_round(path, packet, to_float, 0);
            if (ns < 0) return 1;
            per_packet_ns.push_back(ns);
        }
        const double ns = median(per_packet_ns);
        std::printf("%-10s %14.0f %15.4f%%\n", format.name, ns, ns / 10e6 * 100.0);
    }
    // The header refresh, float32 packets.
    fill_with_floats(packet, random);
    const kelvane::PacketConversion float32 = kelvane::conversion::copy_float;

    struct Refresh {
        const char* name;
        std::uint32_t interval_bytes;  // 0: the recorder's own (one second of audio)
        std::vector<double> per_packet_ns;
    };
    Refresh modes[] = {{"never", 0xFFFFFFFFu, {}},
                       {"once a second (as recording)", 0, {}},
                       {"after every packet", 1, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (Refresh& mode : modes) {
            const double ns = time_one_round(path, packet, float32, mode.interval_bytes);
            if (ns < 0) return 1;
            mode.per_packet_ns.push_back(ns);
        }
    }
    std::printf("\nWAV header refresh while recording (float32 packets, median of %d rounds)\n", rounds);
    std::printf("%-30s %14s\n", "header refreshed", "ns per packet");
    for (const Refresh& mode : modes) std::printf("%-30s %14.0f\n", mode.name, median(mode.per_packet_ns));
    const double one_refresh_ns = median(modes[2].per_packet_ns) - median(modes[0].per_packet_ns);
    std::printf("one refresh: %.0f ns, %.5f%% of the second of audio it covers\n", one_refresh_ns,
                one_refresh_ns / 1e9 * 100.0);

    std::remove(path.c_str());
    return 0;
}
