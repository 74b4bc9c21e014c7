// A streaming resampler whose ratio may change between any two calls: what keeps a
// second device (the microphone of a call) on the first one's clock. Windowed-sinc
// interpolation from a table of filter phases; the output frame n is the input signal
// evaluated at a fractional input position that the caller can read and move, so that
// a controller knows exactly which input instant each output frame stands for.
//
//     VaryingRatioResampler resampler(44100, 48000, 1);
//     resampler.set_speed(1.0 + 120e-6);   // 120 ppm more output per input
//     resampler.push(input, frames, &output);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane {

class VaryingRatioResampler {
public:
    // Nominal rates (Hz) and the channel count of the interleaved frames.
    VaryingRatioResampler(std::int32_t input_rate, std::int32_t output_rate, std::size_t channels);
    ~VaryingRatioResampler();
    VaryingRatioResampler(const VaryingRatioResampler&) = delete;
    VaryingRatioResampler& operator=(const VaryingRatioResampler&) = delete;

    // Output frames per input frame become output_rate / input_rate * speed from the
    // next output frame on: that frame's position (next_position()) stays, the
    // steps after it change. `speed` is near 1 (it is clamped to 0.99..1.01).
    // At equal rates, speed exactly 1 and a whole-frame position, output frames are
    // the input frames, bit for bit.
    void set_speed(double speed);
    double speed() const;

    // Takes `frames` interleaved input frames and appends to `output` every output
    // frame that the input so far allows (each needs some input after its position).
    void push(const float* input, std::size_t frames, std::vector<float>* output);

    // The input position (in input frames since the first frame pushed, fractional)
    // at which the next output frame is taken.
    double next_position() const;
    // Moves that position by `frames` input frames: forward skips input, backward
    // repeats what is still held (at most the filter's history; further is clamped).
    // That history reaches at least 2 * lookahead() frames back.
    void move_position(double frames);

    // Input frames pushed so far.
    std::uint64_t frames_pushed() const;
    // Input frames after a position that an output frame at that position needs:
    // the output frame at position p is made once floor(p) + lookahead() frames are
    // in. Input before the first frame counts as silence, so the first output frame
    // comes with the first lookahead() input frames.
    std::size_t lookahead() const;

private:
    class Impl;
    Impl* impl_;
};

}  // namespace kelvane
