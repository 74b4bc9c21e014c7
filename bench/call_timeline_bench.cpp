// The call timeline over simulated hours (tests/support/simulated_call.h): two sides
// whose clocks run 300 ppm apart (either way), starting 37 ms apart, with jittery
// timestamps and bursty delivery, and a click on both sides at the same instant every
// 10 s. Prints the offset between the clicks in the two tracks (sub-frame peaks) over
// the run: its range once the steering has settled (from 2 minutes on), what it would
// have slid uncorrected (the run's length times the clocks' difference), the timeline's
// own estimate of the placement error over the same stretch, and the clock drift it
// measured. Then the CPU time
// of the timeline alone per hour of audio (one minute of packets made beforehand and
// handed in again and again with advancing timestamps), mono at 48 and 16 kHz.
//
// Usage: call_timeline_bench [hours]   (default 4)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "call_timeline.h"
#include "simulated_call.h"

namespace {

using namespace kelvane;

constexpr double kStart = 100.0;
constexpr double kClickEvery = 10.0;
constexpr double kSettled = 120.0;

float click_at(double time) {
    const double since = std::fmod(time - kStart + kClickEvery / 2, kClickEvery);
    const double off = std::min(since, kClickEvery - since);
    return off < 2e-3 ? static_cast<float>(std::exp(-std::pow(off / 0.25e-3, 2))) : 0.0f;
}

// Peaks of the clicks in one track, to a fraction of a frame (a parabola through the
// highest sample and its neighbours).
class PeakFinder {
public:
    void feed(float value, std::uint64_t frame) {
        if (after_best_) {
            next_ = value;
            after_best_ = false;
        }
        if (value > 0.5f) {
            if (!inside_ || value > best_) {
                before_ = previous_;
                best_ = value;
                best_frame_ = frame;
                after_best_ = true;
            }
            inside_ = true;
            last_above_ = frame;
        } else if (inside_ && frame - last_above_ > 100) {
            const double curve = before_ - 2.0 * best_ + next_;
            const double shift = curve != 0.0 ? 0.5 * (before_ - next_) / curve : 0.0;
            peaks.push_back(static_cast<double>(best_frame_) + shift);
            inside_ = false;
        }
        previous_ = value;
    }
    std::vector<double> peaks;

private:
    bool inside_ = false, after_best_ = false;
    double best_ = 0.0, before_ = 0.0, next_ = 0.0, previous_ = 0.0;
    std::uint64_t best_frame_ = 0, last_above_ = 0;
};

void measure_offset(std::int32_t rate, double ppm, double hours) {
    simulated::SideClock system{rate, 1, 40.0, kStart};
    simulated::SideClock microphone{rate, 1, 40.0 + ppm, kStart + 0.037};
    const auto signal = [](double time, std::int64_t, std::int32_t) { return click_at(time); };
    simulated::Call call({system, signal}, {microphone, signal});
    PeakFinder system_peaks, microphone_peaks;
    double error_low = 1e9, error_high = -1e9;
    const std::uint64_t settled_frame = static_cast<std::uint64_t>(kSettled * rate);
    call.run(kStart + hours * 3600.0, [&](const float* samples, std::size_t frames, std::uint64_t first) {
        for (std::size_t i = 0; i < frames; ++i) {
            system_peaks.feed(samples[i * 2], first + i);
            microphone_peaks.feed(samples[i * 2 + 1], first + i);
        }
        if (first >= settled_frame) {
            error_low = std::min(error_low, call.timeline.placement_error_seconds());
            error_high = std::max(error_high, call.timeline.placement_error_seconds());
        }
    });
    const std::size_t clicks = std::min(system_peaks.peaks.size(), microphone_peaks.peaks.size());
    double low = 1e9, high = -1e9, first_offset = 0.0;
    for (std::size_t k = 0; k < clicks; ++k) {
        const double offset_ms = (microphone_peaks.peaks[k] - system_peaks.peaks[k]) / rate * 1e3;
        if (k == 0) first_offset = offset_ms;
        if (system_peaks.peaks[k] < static_cast<double>(settled_frame)) continue;
        low = std::min(low, offset_ms);
        high = std::max(high, offset_ms);
    }
    std::printf("%6d Hz  %+5.0f ppm  %5zu clicks (%zu/%zu found)  first %+7.3f ms  settled: %+7.3f .. %+7.3f ms"
                "  range %.3f ms  (estimate %+.3f .. %+.3f ms)  drift measured %+8.2f ppm  uncorrected slide %.2f s\n",
                rate, ppm, clicks, system_peaks.peaks.size(), microphone_peaks.peaks.size(), first_offset, low, high,
                high - low, error_low * 1e3, error_high * 1e3, call.timeline.measured_drift_ppm(),
                hours * 3600.0 * ppm * 1e-6);
    std::fflush(stdout);
}

// CPU seconds of the timeline (add and take) per hour of audio.
void measure_cpu(std::int32_t rate) {
    const std::size_t packet = static_cast<std::size_t>(rate / 100);
    std::vector<float> minute(static_cast<std::size_t>(rate) * 60);
    for (std::size_t i = 0; i < minute.size(); ++i) minute[i] = static_cast<float>(0.3 * std::sin(0.01 * i));
    CallTimeline timeline({rate, 1}, {rate, 1});
    std::vector<float> output;
    const double system_step = 1.0 / rate, microphone_step = 1.0 / (rate * (1 + 300e-6));
    const std::size_t packets_per_hour = 360000;
    const std::clock_t began = std::clock();
    for (std::size_t p = 0; p < packets_per_hour; ++p) {
        const float* samples = minute.data() + (p % 6000) * packet;
        const double frame = static_cast<double>(p * packet);
        timeline.add(CallSide::system, samples, packet, kStart + frame * system_step, false);
        output.clear();
        timeline.take(&output);
        timeline.add(CallSide::microphone, samples, packet, kStart + 0.037 + frame * microphone_step, false);
        output.clear();
        timeline.take(&output);
    }
    const double seconds = static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC;
    std::printf("%6d Hz mono, 300 ppm apart: %.3f CPU s per hour of audio (%.1f ns per output frame)\n", rate,
                seconds, seconds * 1e9 / (3600.0 * rate));
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 4.0;
    std::printf("Offset between the tracks over %.1f simulated hours (clicks every %.0f s, settled from %.0f s):\n",
                hours, kClickEvery, kSettled);
    for (std::int32_t rate : {16000, 48000})
        for (double ppm : {300.0, -300.0}) measure_offset(rate, ppm, hours);
    std::printf("Timeline CPU:\n");
    for (std::int32_t rate : {48000, 16000}) measure_cpu(rate);
    return 0;
}
