// Peak and sum of squares of the samples since the last look: what a meter shows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "capture_session.h"

namespace kelvane {

class LevelAccumulator {
public:
    void add(const float* samples, std::size_t count) { add_columns(samples, count, 1, 0, 1); }
    // `columns` samples from `first` on of each of `frames` frames of `stride` samples.
    void add_columns(const float* samples, std::size_t frames, std::size_t stride, std::size_t first,
                     std::size_t columns) {
        // Four running sums side by side, each a short float sum carried into a double
        // every kRun frames: one sum would make every addition wait for the one before.
        constexpr std::size_t kRun = 256;
        float peak = peak_;
        double sum_of_squares = sum_of_squares_;
        for (std::size_t start = 0; start < frames; start += kRun) {
            const std::size_t end = std::min(frames, start + kRun);
            float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            std::size_t lane = 0;
            for (std::size_t frame = start; frame < end; ++frame) {
                const float* row = samples + frame * stride + first;
                for (std::size_t column = 0; column < columns; ++column) {
                    const float x = row[column];
                    peak = std::max(peak, std::fabs(x));
                    sums[lane] += x * x;
                    lane = (lane + 1) & 3;
                }
            }
            sum_of_squares += static_cast<double>(sums[0]) + sums[1] + sums[2] + sums[3];
        }
        peak_ = peak;
        sum_of_squares_ = sum_of_squares;
        samples_ += frames * columns;
    }
    void add(const LevelAccumulator& other) {
        peak_ = std::max(peak_, other.peak_);
        sum_of_squares_ += other.sum_of_squares_;
        samples_ += other.samples_;
    }
    // The levels since the last call (frames of `channels` samples), and a fresh start.
    SessionLevels take(std::int32_t channels) {
        SessionLevels levels;
        levels.frames = samples_ / static_cast<std::uint64_t>(std::max(channels, 1));
        levels.peak = peak_;
        levels.rms = samples_ ? static_cast<float>(std::sqrt(sum_of_squares_ / static_cast<double>(samples_))) : 0.0f;
        *this = LevelAccumulator();
        return levels;
    }

private:
    float peak_ = 0.0f;
    double sum_of_squares_ = 0.0;
    std::uint64_t samples_ = 0;
};

}  // namespace kelvane
