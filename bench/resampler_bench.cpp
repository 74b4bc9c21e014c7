// The varying-ratio resampler that steers a call's microphone side, beside the two
// well-kept libraries that could do the same: libsamplerate (its sinc converters, the
// ratio changed per block through src_process) and speexdsp (its resampler, the ratio
// changed per block through speex_resampler_set_rate_frac). The libraries are here for
// the comparison only; nothing that ships links them.
//
// For each it prints:
// - the signal-to-noise ratio of a 1 kHz tone (2 s, mono, 480-frame blocks) against
//   the same tone evaluated at the output frames' positions, at speed 1+300 ppm
//   (48 kHz on both sides) and at 44100 -> 48000 Hz. The libraries do not say where
//   their output frames lie, so every contender's output is compared with the best
//   fit of the ideal tone under a constant delay and gain ("fitted"); ours is also
//   compared with the tone at the positions it reports ("exact");
// - the CPU time per output frame while the speed moves every block within
//   1 +- 300 ppm, as a steering controller moves it: mono at 48 and 16 kHz, stereo at
//   48 kHz, and two rate conversions. Every contender runs once per round, in turn;
//   the median of the rounds is printed.
//
// Usage: resampler_bench [rounds] [seconds]   (default 7 rounds of 10 s of audio)
#include "varying_ratio_resampler.h"

#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;

// One resampler under test, fed interleaved float blocks.
class Contender {
public:
    virtual ~Contender() = default;
    // Output frames per input frame become output_rate / input_rate * speed.
    virtual void set_speed(double speed) = 0;
    // The speed in force, which a contender may only approximate.
    virtual double speed() const = 0;
    virtual void process(const float* input, std::size_t frames, std::vector<float>* output) = 0;
};

class Ours : public Contender {
public:
    Ours(std::int32_t input_rate, std::int32_t output_rate, std::size_t channels)
        : resampler_(input_rate, output_rate, channels) {}
    void set_speed(double speed) override { resampler_.set_speed(speed); }
    double speed() const override { return resampler_.speed(); }
    void process(const float* input, std::size_t frames, std::vector<float>* output) override {
        resampler_.push(input, frames, output);
    }

private:
    kelvane::VaryingRatioResampler resampler_;
};

class Libsamplerate : public Contender {
public:
    Libsamplerate(int converter, std::int32_t input_rate, std::int32_t output_rate, std::size_t channels)
        : channels_(channels), nominal_ratio_(static_cast<double>(output_rate) / input_rate) {
        int error = 0;
        state_ = src_new(converter, static_cast<int>(channels), &error);
        if (!state_) {
            std::fprintf(stderr, "src_new: %s\n", src_strerror(error));
            std::exit(1);
        }
        ratio_ = nominal_ratio_;
    }
    ~Libsamplerate() override { src_delete(state_); }
    void set_speed(double speed) override { ratio_ = nominal_ratio_ * speed; }
    double speed() const override { return ratio_ / nominal_ratio_; }
    void process(const float* input, std::size_t frames, std::vector<float>* output) override {
        scratch_.resize((static_cast<std::size_t>(static_cast<double>(frames) * ratio_) + 64) * channels_);
        SRC_DATA data{};
        data.data_in = input;
        data.input_frames = static_cast<long>(frames);
        data.src_ratio = ratio_;
        while (data.input_frames > 0) {
            data.data_out = scratch_.data();
            data.output_frames = static_cast<long>(scratch_.size() / channels_);
            const int error = src_process(state_, &data);
            if (error != 0) {
                std::fprintf(stderr, "src_process: %s\n", src_strerror(error));
                std::exit(1);
            }
            output->insert(output->end(), scratch_.begin(),
                           scratch_.begin() + static_cast<std::ptrdiff_t>(data.output_frames_gen) * channels_);
            data.data_in += data.input_frames_used * static_cast<long>(channels_);
            data.input_frames -= data.input_frames_used;
            if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
        }
    }

private:
    SRC_STATE* state_;
    std::size_t channels_;
    double nominal_ratio_;
    double ratio_;
    std::vector<float> scratch_;
};

class Speexdsp : public Contender {
public:
    Speexdsp(int quality, std::int32_t input_rate, std::int32_t output_rate, std::size_t channels)
        : channels_(channels), input_rate_(input_rate), output_rate_(output_rate) {
        int error = 0;
        state_ = speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(input_rate),
                                      static_cast<spx_uint32_t>(output_rate), quality, &error);
        if (!state_) {
            std::fprintf(stderr, "speex_resampler_init: %s\n", speex_resampler_strerror(error));
            std::exit(1);
        }
        speex_resampler_skip_zeros(state_);
    }
    ~Speexdsp() override { speex_resampler_destroy(state_); }
    // The ratio (input over output frames) is a fraction of 32-bit integers. On a
    // change the library rescales its fractional position by the new denominator over
    // the old one in 32 bits, and reports an overflow, its state broken, once the two
    // denominators multiply past 2^32: so the denominator is kept at the prime 65521,
    // a resolution of 15 ppm, the finest that can be changed every block.
    void set_speed(double speed) override {
        constexpr double kDenominator = 65521.0;
        const double ratio = static_cast<double>(input_rate_) / output_rate_ / speed;
        const auto numerator = static_cast<spx_uint32_t>(std::llround(ratio * kDenominator));
        const int error = speex_resampler_set_rate_frac(state_, numerator, static_cast<spx_uint32_t>(kDenominator),
                                                        static_cast<spx_uint32_t>(input_rate_),
                                                        static_cast<spx_uint32_t>(output_rate_));
        if (error != 0) {
            std::fprintf(stderr, "speex_resampler_set_rate_frac failed (%d)\n", error);
            std::exit(1);
        }
        speed_ = static_cast<double>(input_rate_) / output_rate_ * kDenominator / numerator;
    }
    double speed() const override { return speed_; }
    void process(const float* input, std::size_t frames, std::vector<float>* output) override {
        scratch_.resize((frames * static_cast<std::size_t>(output_rate_) / static_cast<std::size_t>(input_rate_) + 64) *
                        channels_);
        while (frames > 0) {
            auto in_frames = static_cast<spx_uint32_t>(frames);
            auto out_frames = static_cast<spx_uint32_t>(scratch_.size() / channels_);
            speex_resampler_process_interleaved_float(state_, input, &in_frames, scratch_.data(), &out_frames);
            output->insert(output->end(), scratch_.begin(),
                           scratch_.begin() + static_cast<std::ptrdiff_t>(out_frames * channels_));
            input += in_frames * channels_;
            frames -= in_frames;
            if (in_frames == 0 && out_frames == 0) break;
        }
    }

private:
    SpeexResamplerState* state_;
    std::size_t channels_;
    std::int32_t input_rate_;
    std::int32_t output_rate_;
    double speed_ = 1.0;
    std::vector<float> scratch_;
};

using Factory = std::function<std::unique_ptr<Contender>(std::int32_t, std::int32_t, std::size_t)>;

struct Entry {
    std::string name;
    Factory make;
};

std::vector<Entry> contenders() {
    return {
        {"kelvane", [](auto in, auto out, auto ch) { return std::make_unique<Ours>(in, out, ch); }},
        {"libsamplerate best",
         [](auto in, auto out, auto ch) { return std::make_unique<Libsamplerate>(SRC_SINC_BEST_QUALITY, in, out, ch); }},
        {"libsamplerate medium",
         [](auto in, auto out, auto ch) { return std::make_unique<Libsamplerate>(SRC_SINC_MEDIUM_QUALITY, in, out, ch); }},
        {"speexdsp 10", [](auto in, auto out, auto ch) { return std::make_unique<Speexdsp>(10, in, out, ch); }},
        {"speexdsp 5", [](auto in, auto out, auto ch) { return std::make_unique<Speexdsp>(5, in, out, ch); }},
    };
}

std::vector<float> tone(std::size_t frames, std::int32_t rate) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(i) / rate));
    }
    return samples;
}

// The tone's phase at each output frame: frame n stands for input position n * step.
// Over the settled middle of the output (a quarter second cut from each end), the
// least-squares fit of a sin + b cos of that phase absorbs a constant delay and gain;
// what it leaves is the noise.
double fitted_snr_db(const std::vector<float>& output, double step, std::int32_t input_rate) {
    const std::size_t frames = output.size();
    const auto cut = static_cast<std::size_t>(0.25 * input_rate / step);
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = cut; n + cut < frames; ++n) {
        const double phase = 2.0 * kPi * 1000.0 * static_cast<double>(n) * step / input_rate;
        const double s = std::sin(phase), c = std::cos(phase), y = output[n];
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y * s;
        yc += y * c;
    }
    const double determinant = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / determinant;
    const double b = (yc * ss - ys * sc) / determinant;
    double signal = 0, noise = 0;
    for (std::size_t n = cut; n + cut < frames; ++n) {
        const double phase = 2.0 * kPi * 1000.0 * static_cast<double>(n) * step / input_rate;
        const double fit = a * std::sin(phase) + b * std::cos(phase);
        signal += fit * fit;
        noise += (output[n] - fit) * (output[n] - fit);
    }
    return 10.0 * std::log10(signal / noise);
}

// Ours against the tone at exactly the positions it reports (no fit).
double exact_snr_db(const std::vector<float>& output, double step, std::int32_t input_rate) {
    const auto cut = static_cast<std::size_t>(0.25 * input_rate / step);
    double signal = 0, noise = 0;
    for (std::size_t n = cut; n + cut < output.size(); ++n) {
        const double ideal = 0.5 * std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) * step / input_rate);
        signal += ideal * ideal;
        noise += (output[n] - ideal) * (output[n] - ideal);
    }
    return 10.0 * std::log10(signal / noise);
}

struct Ratio {
    const char* label;
    std::int32_t input_rate;
    std::int32_t output_rate;
    double speed;
};

void print_quality() {
    const Ratio ratios[] = {{"48k, speed 1+300 ppm", 48000, 48000, 1.0 + 300e-6}, {"44100 -> 48000", 44100, 48000, 1.0}};
    std::printf("1 kHz tone, SNR (dB) against the ideal, mono, 480-frame blocks, the ratio set every block\n");
    std::printf("%-22s", "");
    for (const Ratio& r : ratios) std::printf(" %24s", r.label);
    std::printf("\n");
    for (const Entry& entry : contenders()) {
        std::printf("%-22s", entry.name.c_str());
        for (const Ratio& r : ratios) {
            const std::vector<float> input = tone(2 * static_cast<std::size_t>(r.input_rate), r.input_rate);
            auto contender = entry.make(r.input_rate, r.output_rate, 1);
            std::vector<float> output;
            for (std::size_t at = 0; at < input.size(); at += 480) {
                contender->set_speed(r.speed);
                contender->process(input.data() + at, std::min<std::size_t>(480, input.size() - at), &output);
            }
            const double step = static_cast<double>(r.input_rate) / r.output_rate / contender->speed();
            const double fitted = fitted_snr_db(output, step, r.input_rate);
            if (entry.name == "kelvane") {
                std::printf(" %9.1f fitted %7.1f exact", fitted, exact_snr_db(output, step, r.input_rate));
            } else {
                std::printf(" %9.1f fitted %13s", fitted, "");
            }
        }
        std::printf("\n");
    }
}

struct Load {
    const char* label;
    std::int32_t input_rate;
    std::int32_t output_rate;
    std::size_t channels;
};

// Nanoseconds per output frame for `seconds` of noise in 10 ms blocks, the speed moved
// every block along a slow wave within 1 +- 300 ppm.
double time_per_output_frame(const Entry& entry, const Load& load, const std::vector<float>& input) {
    auto contender = entry.make(load.input_rate, load.output_rate, load.channels);
    const std::size_t block = static_cast<std::size_t>(load.input_rate) / 100;
    const std::size_t frames = input.size() / load.channels;
    std::vector<float> output;
    output.reserve((frames * static_cast<std::size_t>(load.output_rate) / static_cast<std::size_t>(load.input_rate) +
                    1024) * load.channels * 102 / 100);
    const auto start = Clock::now();
    for (std::size_t at = 0, n = 0; at < frames; at += block, ++n) {
        contender->set_speed(1.0 + 300e-6 * std::sin(static_cast<double>(n) * 0.01));
        contender->process(input.data() + at * load.channels, std::min(block, frames - at), &output);
    }
    const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return elapsed / static_cast<double>(output.size() / load.channels);
}

void print_speed(int rounds, double seconds) {
    const Load loads[] = {{"mono 48k", 48000, 48000, 1},
                          {"mono 16k", 16000, 16000, 1},
                          {"stereo 48k", 48000, 48000, 2},
                          {"mono 48k->16k", 48000, 16000, 1},
                          {"mono 44.1k->48k", 44100, 48000, 1}};
    const std::vector<Entry> entries = contenders();
    std::printf("\nCPU ns per output frame, speed moved every 10 ms block within 1 +- 300 ppm, "
                "%.0f s of audio, median of %d rounds (least-greatest)\n",
                seconds, rounds);
    std::printf("%-22s", "");
    for (const Load& load : loads) std::printf(" %22s", load.label);
    std::printf("\n");
    std::mt19937 generator(29);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    // times[load][entry][round]
    std::vector<std::vector<std::vector<double>>> times(std::size(loads),
                                                        std::vector<std::vector<double>>(entries.size()));
    for (std::size_t l = 0; l < std::size(loads); ++l) {
        std::vector<float> input(static_cast<std::size_t>(seconds * loads[l].input_rate) * loads[l].channels);
        for (float& s : input) s = sample(generator);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t e = 0; e < entries.size(); ++e) {
                times[l][e].push_back(time_per_output_frame(entries[e], loads[l], input));
            }
        }
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::printf("%-22s", entries[e].name.c_str());
        for (std::size_t l = 0; l < std::size(loads); ++l) {
            std::vector<double>& t = times[l][e];
            std::sort(t.begin(), t.end());
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.1f (%.1f-%.1f)", t[t.size() / 2], t.front(), t.back());
            std::printf(" %22s", cell);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
    if (rounds < 1 || seconds <= 0) {
        std::fprintf(stderr, "usage: resampler_bench [rounds] [seconds]\n");
        return 2;
    }
    print_quality();
    print_speed(rounds, seconds);
    return 0;
}
