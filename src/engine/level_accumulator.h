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
    void add(const float* samples, std::size_t count) { add_columns(samples, 1, count, 0, count); }
    // `columns` samples from `first` on of each of `frames` frames of `stride` samples.
    void add_columns(const float* samples, std::size_t frames, std::size_t stride, std::size_t first,
                     std::size_t columns) {
        float peak = peak_;
        double sum_of_squares = sum_of_squares_;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const float* row = samples + frame * stride + first;
            for (std::size_t column = 0; column < columns; ++column) {
                peak = std::max(peak, std::fabs(row[column]));
                sum_of_squares += static_cast<double>(row[column]) * row[column];
            }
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
