// The recorder with a chosen fragment size, for the fragment-size benchmark
// (bench/fragment_bench.py), which runs it once per size and measures it from outside.
//
//   fragment_recorder FRAGMENT_MS wav PATH   records PATH
//   fragment_recorder FRAGMENT_MS clicks     notes every block with a sample above 0.5
//
// Either records until its standard input closes.
//
// Prints "ready" once recording, then one JSON line: the CPU time and wall time spent
// between start and stop, the frames delivered and, for clicks, each click's arrival
// (CLOCK_MONOTONIC seconds, as Python's time.monotonic) and recorded frame.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "audio_recorder.h"
#include "pulse/pulse_stream_control.h"

namespace {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ClickDetector {
    std::vector<std::pair<double, unsigned long long>> hits;
    unsigned long long frames = 0;
    bool detect = false;

    void operator()(const float* samples, std::size_t count, int channels) {
        double arrived = monotonic_seconds();
        if (detect) {
            for (std::size_t i = 0; i < count; ++i) {
                if (samples[i] > 0.5f) {
                    hits.emplace_back(arrived, frames + i / channels);
                    break;
                }
            }
        }
        frames += count / channels;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[2], "wav") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s FRAGMENT_MS wav PATH | %s FRAGMENT_MS clicks\n", argv[0], argv[0]);
        return 2;
    }
    const double fragment_ms = std::atof(argv[1]);
    const bool clicks = std::strcmp(argv[2], "clicks") == 0;
    kelvane::platform::pulse::set_record_fragment(
        std::chrono::microseconds(static_cast<long long>(fragment_ms * 1000)));

    ClickDetector detector;
    detector.detect = clicks;
    kelvane::AudioRecorder recorder(clicks ? "" : argv[3], 48000, 2);
    double cpu_before = process_cpu_seconds();
    double began = monotonic_seconds();
    try {
        if (clicks) {
            recorder.start([&detector](const float* samples, std::size_t count, int channels, double) {
                detector(samples, count, channels);
            });
        } else {
            recorder.start();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "start failed: %s\n", error.what());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    recorder.stop();
    double wall = monotonic_seconds() - began;
    std::printf("{\"recording_cpu\": %.6f, \"recording_wall\": %.6f, \"frames\": %llu, \"hits\": [",
                process_cpu_seconds() - cpu_before, wall, detector.frames);
    for (std::size_t i = 0; i < detector.hits.size(); ++i) {
        std::printf("%s[%.6f, %llu]", i ? ", " : "", detector.hits[i].first, detector.hits[i].second);
    }
    std::printf("]}\n");
    return 0;
}
