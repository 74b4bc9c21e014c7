// The varying-ratio resampler against the ideal: a tone resampled at the ratios a call
// meets comes out as the same tone evaluated at the positions the resampler reports,
// across changes of speed and moves of the position; equal rates on one clock pass the
// input through unchanged; and the output does not depend on how the input is cut
// into blocks.
#include "varying_ratio_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "resampler_filter.h"

namespace {

using kelvane::VaryingRatioResampler;

constexpr double kPi = 3.14159265358979323846;
constexpr double kToneHz = 1000.0;
constexpr double kAmplitude = 0.5;

// Channel c of the tone, at `seconds`: each channel has its own phase, so that a
// mix-up of channels shows.
double tone_at(double seconds, std::size_t channel, double hz = kToneHz) {
    return kAmplitude * std::sin(2.0 * kPi * hz * seconds + 0.9 * static_cast<double>(channel));
}

std::vector<float> tone(std::size_t frames, std::int32_t rate, std::size_t channels, double hz = kToneHz) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            samples[i * channels + c] = static_cast<float>(tone_at(static_cast<double>(i) / rate, c, hz));
        }
    }
    return samples;
}

std::vector<float> noise(std::size_t frames, std::size_t channels) {
    std::mt19937 generator(29);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> samples(frames * channels);
    for (float& s : samples) s = sample(generator);
    return samples;
}

// A speed set once `at_output` output frames have come out.
struct SpeedChange {
    std::size_t at_output;
    double speed;
};

// Where each output frame should have been taken: p_0 = 0 and each next one a step
// of input_rate / output_rate / speed further, with the speed in force when the
// frame before it was made.
std::vector<double> ideal_positions(std::size_t count, double nominal_step, double speed,
                                    const std::vector<SpeedChange>& changes) {
    std::vector<double> positions(count);
    double position = 0.0;
    auto change = changes.begin();
    for (std::size_t n = 0; n < count; ++n) {
        while (change != changes.end() && change->at_output <= n) speed = (change++)->speed;
        positions[n] = position;
        position += nominal_step / speed;
    }
    return positions;
}

// Signal-to-noise ratio (dB) of `output` against the tone at `positions`, over the
// output frames whose filter lies wholly within the input (`input_frames` long).
double tone_snr_db(const std::vector<float>& output, std::size_t channels, const std::vector<double>& positions,
                   std::int32_t input_rate, std::size_t input_frames, std::size_t lookahead) {
    const double margin = 2.0 * static_cast<double>(lookahead);
    double signal = 0.0;
    double error = 0.0;
    for (std::size_t n = 0; n < output.size() / channels; ++n) {
        if (positions[n] < margin || positions[n] > static_cast<double>(input_frames) - margin) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            const double ideal = tone_at(positions[n] / input_rate, c);
            const double difference = output[n * channels + c] - ideal;
            signal += ideal * ideal;
            error += difference * difference;
        }
    }
    EXPECT_GT(signal, 0.0) << "no output frame to compare";
    return 10.0 * std::log10(signal / error);
}

// Pushes `input` in blocks of the sizes given, in turn, over and over.
std::vector<float> push_in_blocks(VaryingRatioResampler& resampler, const std::vector<float>& input,
                                  std::size_t channels, const std::vector<std::size_t>& block_sizes) {
    std::vector<float> output;
    const std::size_t frames = input.size() / channels;
    std::size_t done = 0;
    for (std::size_t b = 0; done < frames; ++b) {
        const std::size_t block = std::min(block_sizes[b % block_sizes.size()], frames - done);
        resampler.push(input.data() + done * channels, block, &output);
        done += block;
    }
    return output;
}

struct RatioCase {
    std::int32_t input_rate;
    std::int32_t output_rate;
    std::size_t channels;
    double speed;
};

std::string ratio_case_name(const testing::TestParamInfo<RatioCase>& info) {
    const RatioCase& c = info.param;
    const long ppm = std::lround((c.speed - 1.0) * 1e6);
    return std::to_string(c.input_rate) + "_to_" + std::to_string(c.output_rate) + "_" + std::to_string(c.channels) +
           "ch_" + (ppm < 0 ? "minus" : "plus") + std::to_string(std::labs(ppm)) + "ppm";
}

void PrintTo(const RatioCase& c, std::ostream* os) {
    *os << c.input_rate << " Hz to " << c.output_rate << " Hz, " << c.channels << " channels, speed " << c.speed;
}

class ToneAtRatio : public testing::TestWithParam<RatioCase> {};

TEST_P(ToneAtRatio, KeepsTheToneAgainstTheIdeal) {
    const RatioCase& c = GetParam();
    const std::size_t frames = static_cast<std::size_t>(c.input_rate);  // one second
    VaryingRatioResampler resampler(c.input_rate, c.output_rate, c.channels);
    resampler.set_speed(c.speed);
    const std::vector<float> output = push_in_blocks(resampler, tone(frames, c.input_rate, c.channels), c.channels, {480});
    const std::size_t count = output.size() / c.channels;
    const double step = static_cast<double>(c.input_rate) / c.output_rate / c.speed;
    const std::vector<double> positions = ideal_positions(count, static_cast<double>(c.input_rate) / c.output_rate, c.speed, {});
    // Every output frame that the input allows came out, and no more.
    const auto lookahead = static_cast<double>(resampler.lookahead());
    EXPECT_LE(std::floor(positions.back()) + lookahead, static_cast<double>(frames));
    EXPECT_GT(std::floor(positions.back() + step) + lookahead, static_cast<double>(frames));
    EXPECT_GE(tone_snr_db(output, c.channels, positions, c.input_rate, frames, resampler.lookahead()), 90.0);
}

INSTANTIATE_TEST_SUITE_P(Ratios, ToneAtRatio,
                         testing::Values(RatioCase{48000, 48000, 1, 1.0 + 300e-6}, RatioCase{48000, 48000, 1, 1.0 - 300e-6},
                                         RatioCase{44100, 48000, 1, 1.0}, RatioCase{48000, 44100, 2, 1.0 + 300e-6},
                                         RatioCase{48000, 16000, 1, 1.0}, RatioCase{16000, 48000, 2, 1.0 - 300e-6},
                                         RatioCase{48000, 48000, 3, 1.0 + 0.01}, RatioCase{16000, 16000, 6, 1.0 - 0.01}),
                         ratio_case_name);

// Downsampling filters out what lies above the output's Nyquist frequency instead of
// folding it back into the band, even at the slowest speed (the lowest output rate).
TEST(VaryingRatioResampler, DownsamplingLeavesNoAlias) {
    for (const auto& [input_rate, output_rate, hz] : {std::tuple{48000, 16000, 8300.0}, std::tuple{48000, 44100, 22100.0}}) {
        SCOPED_TRACE(std::to_string(input_rate) + " to " + std::to_string(output_rate));
        const std::size_t frames = static_cast<std::size_t>(input_rate);
        VaryingRatioResampler resampler(input_rate, output_rate, 1);
        resampler.set_speed(0.99);
        const std::vector<float> output = push_in_blocks(resampler, tone(frames, input_rate, 1, hz), 1, {480});
        // Past the start, where the tone's onset is still in the filter.
        const std::size_t settled = 4 * resampler.lookahead();
        ASSERT_GT(output.size(), 2 * settled);
        double energy = 0.0;
        for (std::size_t n = settled; n < output.size(); ++n) energy += static_cast<double>(output[n]) * output[n];
        const double rms = std::sqrt(energy / static_cast<double>(output.size() - settled));
        EXPECT_LT(20.0 * std::log10(rms / (kAmplitude / std::sqrt(2.0))), -90.0);
    }
}

TEST(VaryingRatioResampler, EqualRatesAtSpeedOnePassTheInputThroughBitForBit) {
    constexpr std::size_t kChannels = 2;
    const std::vector<float> input = noise(10000, kChannels);
    VaryingRatioResampler resampler(48000, 48000, kChannels);
    const std::vector<float> output = push_in_blocks(resampler, input, kChannels, {1, 333, 480});
    ASSERT_EQ(output.size(), input.size() - (resampler.lookahead() - 1) * kChannels);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), input.begin()));
}

TEST(VaryingRatioResampler, SpeedChangesKeepTheToneContinuous) {
    for (const auto& [input_rate, output_rate] : {std::pair{48000, 48000}, std::pair{44100, 48000}}) {
        SCOPED_TRACE(std::to_string(input_rate) + " to " + std::to_string(output_rate));
        constexpr std::size_t kChannels = 2;
        const std::size_t frames = 2 * static_cast<std::size_t>(input_rate);
        const std::vector<float> input = tone(frames, input_rate, kChannels);
        VaryingRatioResampler resampler(input_rate, output_rate, kChannels);
        // From exactly 1 (copies at equal rates) to the steering's range, and beyond it
        // (clamped to 1.01).
        const std::vector<double> speeds = {1.0, 1.0 + 300e-6, 1.0 - 300e-6, 1.02, 0.995, 1.0};
        std::vector<SpeedChange> changes;
        std::vector<float> output;
        constexpr std::size_t kBlock = 997;
        for (std::size_t done = 0, block = 0; done < frames; done += kBlock, ++block) {
            if (block % 15 == 0 && block / 15 < speeds.size()) {
                resampler.set_speed(speeds[block / 15]);
                changes.push_back({output.size() / kChannels, resampler.speed()});
            }
            resampler.push(input.data() + done * kChannels, std::min(kBlock, frames - done), &output);
        }
        EXPECT_EQ(changes[3].speed, 1.01);
        const std::vector<double> positions = ideal_positions(
            output.size() / kChannels, static_cast<double>(input_rate) / output_rate, 1.0, changes);
        EXPECT_GE(tone_snr_db(output, kChannels, positions, input_rate, frames, resampler.lookahead()), 90.0);
    }
}

// A move of the position, and where an impulse that follows it should come out.
struct MoveCase {
    const char* name;
    std::int32_t input_rate;
    double speed;
    double move;        // input frames; backward moves are in units of the lookahead
    bool in_lookaheads; // `move` counts lookahead() frames
    bool clamped;       // further back than the history reaches
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MovePosition : public testing::TestWithParam<MoveCase> {};

// The impulse's output position is where its frame lies between the positions of the
// output frames: the centroid of its response (the filter is symmetric and
// band-limited, so the centroid of its samples is its centre).
TEST_P(MovePosition, LandsWhereItSays) {
    const MoveCase& c = GetParam();
    constexpr std::int32_t kOutputRate = 48000;
    constexpr std::size_t kFramesBefore = 5000;
    const double step = static_cast<double>(c.input_rate) / kOutputRate / c.speed;
    std::vector<float> input(20000, 0.0f);
    std::vector<float> output;
    // Where the move starts from: the position after kFramesBefore frames, as an
    // identical resampler reaches it.
    VaryingRatioResampler probe(c.input_rate, kOutputRate, 1);
    probe.set_speed(c.speed);
    probe.push(input.data(), kFramesBefore, &output);
    const double before = probe.next_position();
    const auto lookahead = static_cast<double>(probe.lookahead());
    const double move = c.in_lookaheads ? c.move * lookahead : c.move;
    // Forward: the impulse lies beyond the landing place. Backward: it was already
    // passed, wholly, and is met again after the move.
    const auto impulse = static_cast<std::size_t>(move > 0 ? std::floor(before + move) + 2 * lookahead
                                                           : std::floor(before) - lookahead);
    input[impulse] = 1.0f;

    output.clear();
    VaryingRatioResampler resampler(c.input_rate, kOutputRate, 1);
    resampler.set_speed(c.speed);
    resampler.push(input.data(), kFramesBefore, &output);
    ASSERT_EQ(resampler.next_position(), before);
    resampler.move_position(move);
    const double landed = resampler.next_position();
    if (c.clamped) {
        EXPECT_LE(landed, before - 2 * lookahead);
        EXPECT_EQ(landed, std::floor(landed));
    } else {
        EXPECT_NEAR(landed, before + move, 1e-9);
    }
    const std::size_t moved_at = output.size();
    resampler.push(input.data() + kFramesBefore, input.size() - kFramesBefore, &output);

    double weight = 0.0;
    double moment = 0.0;
    for (std::size_t n = moved_at; n < output.size(); ++n) {
        weight += output[n];
        moment += output[n] * static_cast<double>(n);
    }
    const double expected = static_cast<double>(moved_at) + (static_cast<double>(impulse) - landed) / step;
    EXPECT_NEAR(moment / weight, expected, 1e-3);
    EXPECT_NEAR(weight, 1.0 / step, 1e-4);  // the impulse came out once, whole
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovePosition,
    testing::Values(MoveCase{"forward_fraction", 44100, 1.0, 37.25, false, false},
                    MoveCase{"forward_past_the_input", 44100, 1.0, 9000.5, false, false},
                    MoveCase{"backward_by_the_history", 44100, 1.0, -2.0, true, false},
                    MoveCase{"backward_clamped", 44100, 1.0, -1e9, false, true},
                    MoveCase{"backward_whole_frames_at_equal_rates", 48000, 1.0, -2.0, true, false},
                    MoveCase{"forward_fraction_at_equal_rates_steered", 48000, 1.0 + 300e-6, 11.5, false, false}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(VaryingRatioResampler, BlockSizesDoNotChangeTheOutput) {
    for (const auto& [input_rate, output_rate, speed] :
         {std::tuple{44100, 48000, 1.0}, std::tuple{48000, 16000, 1.0 - 300e-6}, std::tuple{48000, 48000, 1.0}}) {
        SCOPED_TRACE(std::to_string(input_rate) + " to " + std::to_string(output_rate));
        constexpr std::size_t kChannels = 2;
        const std::vector<float> input = noise(30000, kChannels);
        std::vector<std::vector<float>> outputs;
        for (const std::vector<std::size_t>& blocks :
             std::vector<std::vector<std::size_t>>{{30000}, {1}, {7, 1, 480, 3, 1021}}) {
            VaryingRatioResampler resampler(input_rate, output_rate, kChannels);
            resampler.set_speed(speed);
            outputs.push_back(push_in_blocks(resampler, input, kChannels, blocks));
        }
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_EQ(outputs[1], outputs[0]);
        EXPECT_EQ(outputs[2], outputs[0]);
    }
}

#if defined(KELVANE_HAVE_X86_KERNELS)
// The AVX2 filters, which the resampler takes for one and two channels where the
// processor has them, against the sums worked out in double precision: one frame of
// 8 taps (a single vector step) up to more than the filter's 96.
TEST(ResamplerFilterAvx2, WeighsEveryTapOfEachChannel) {
    if (!kelvane::resampler_filter::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA here";
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (std::size_t channels : {1u, 2u}) {
        for (std::size_t taps : {8u, 16u, 96u, 104u}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(taps) + " taps");
            std::vector<float> x(taps * channels), lower(taps), delta(taps);
            for (float& sample : x) sample = value(random);
            for (std::size_t j = 0; j < taps; ++j) {
                lower[j] = value(random);
                delta[j] = 0.01f * value(random);
            }
            const float between = 0.37f;
            float out[2] = {};
            const auto filter = channels == 1 ? kelvane::resampler_filter::filter_mono_avx2
                                              : kelvane::resampler_filter::filter_stereo_avx2;
            filter(x.data(), lower.data(), delta.data(), between, taps, out);
            for (std::size_t c = 0; c < channels; ++c) {
                double expected = 0.0;
                for (std::size_t j = 0; j < taps; ++j) {
                    expected += static_cast<double>(x[j * channels + c]) *
                                (static_cast<double>(lower[j]) + static_cast<double>(between) * delta[j]);
                }
                EXPECT_NEAR(expected, out[c], 1e-5) << "channel " << c;
            }
        }
    }
}
#endif

}  // namespace
