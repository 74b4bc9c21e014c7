#include "varying_ratio_resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "resampler_filter.h"
#include "sample_conversion.h"

#if defined(KELVANE_HAVE_X86_KERNELS) && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace kelvane {

#if defined(KELVANE_HAVE_X86_KERNELS)
bool resampler_filter::cpu_has_avx2_fma() {
    if (!conversion::cpu_has_avx2()) return false;
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_cpu_supports("fma") != 0;
#elif defined(_MSC_VER)
    int regs[4];
    __cpuid(regs, 1);
    return (regs[2] & (1 << 12)) != 0;
#else
    return false;
#endif
}
#endif

namespace {

// The filter: a Kaiser-windowed sinc designed once for the nominal ratio. Its passband
// reaches 0.42 of the lower of the two rates and its stopband starts at 0.49 of it, so
// that nothing above the output's Nyquist frequency folds back when downsampling, even
// with the speed 1% off the nominal. 100 dB of stopband keeps a tone's error well under
// the 90 dB the microphone side is held to.
constexpr double kCutoff = 0.455;      // the sinc's cutoff, of the lower rate
constexpr double kTransition = 0.07;   // the transition band's width, of the lower rate
constexpr double kStopbandDb = 100.0;
// Filter phases per input frame; between two adjacent phases the coefficients are
// interpolated linearly, which costs less than 110 dB even at the passband's edge.
constexpr std::size_t kPhases = 256;
// The taps are padded (with zeros, on the history side) to a multiple of this, the
// lanes of the weighted sums below.
constexpr std::size_t kLanes = 8;

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinSpeed = 0.99;
constexpr double kMaxSpeed = 1.01;

// The modified Bessel function of the first kind, order 0 (its power series).
double bessel_i0(double x) {
    const double quarter_x2 = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; term > sum * 1e-17; ++k) {
        term *= quarter_x2 / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// One output frame: for each of the interleaved channels, the sum over the taps of
// the input times the coefficients interpolated between two adjacent phases (`lower`
// and `delta`, the next phase's coefficients less these, weighed by `between`). `taps`
// is a multiple of kLanes; the independent partial sums let the compiler use vector
// registers without reordering a floating-point reduction.
template <std::size_t Channels>
void filter_frame(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                  float* out) {
    constexpr std::size_t kWidth = kLanes * Channels;
    float partial[kWidth] = {};
    for (std::size_t j = 0; j < taps; j += kLanes, x += kWidth) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const float weight = lower[j + k] + between * delta[j + k];
            for (std::size_t c = 0; c < Channels; ++c) partial[k * Channels + c] += x[k * Channels + c] * weight;
        }
    }
    for (std::size_t c = 0; c < Channels; ++c) {
        float sum = 0.0f;
        for (std::size_t k = c; k < kWidth; k += Channels) sum += partial[k];
        out[c] = sum;
    }
}

using FilterFrame = void (*)(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                             float* out);

// The fastest filter for one or two channels on this processor; null for more.
FilterFrame filter_for(std::size_t channels) {
#if defined(KELVANE_HAVE_X86_KERNELS)
    if (channels <= 2 && resampler_filter::cpu_has_avx2_fma()) {
        return channels == 1 ? &resampler_filter::filter_mono_avx2 : &resampler_filter::filter_stereo_avx2;
    }
#endif
    if (channels == 1) return &filter_frame<1>;
    if (channels == 2) return &filter_frame<2>;
    return nullptr;
}

void filter_frame_any(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                      std::size_t channels, float* out) {
    std::fill(out, out + channels, 0.0f);
    for (std::size_t j = 0; j < taps; ++j, x += channels) {
        const float weight = lower[j] + between * delta[j];
        for (std::size_t c = 0; c < channels; ++c) out[c] += x[c] * weight;
    }
}

}  // namespace

class VaryingRatioResampler::Impl {
public:
    Impl(std::int32_t input_rate, std::int32_t output_rate, std::size_t channels);

    void set_speed(double speed);
    void push(const float* input, std::size_t frames, std::vector<float>* output);
    void move_position(double frames);
    double next_position() const { return static_cast<double>(position_frame_) + position_fraction_; }

    double speed_ = 1.0;
    std::uint64_t pushed_ = 0;
    std::size_t half_ = 0;  // the filter reaches this far on either side of a position

private:
    void append(const float* input, std::size_t frames);
    void produce(std::vector<float>* output);
    void drop_unneeded();
    // The first input frame that an output frame at the current position, or at one
    // moved back by up to the held history, needs.
    std::int64_t first_kept() const;
    // The first frame whose taps are all still held: the lowest integer position.
    std::int64_t lowest_position() const;
    const float* held_frame(std::int64_t index) const;

    std::size_t channels_;
    FilterFrame filter_;  // null: filter_frame_any
    bool equal_rates_;
    double nominal_step_;  // input frames per output frame at speed 1
    double step_;
    std::size_t taps_ = 0;
    std::size_t history_ = 0;      // frames held before the current position's first tap
    std::vector<float> table_;     // kPhases rows of taps_ coefficients
    std::vector<float> deltas_;    // per row: the next row's coefficients less these

    // The position of the next output frame: an input frame and a fraction in [0, 1).
    std::int64_t position_frame_ = 0;
    double position_fraction_ = 0.0;

    // Input frames from held_start_ on (the first held_skip_ frames of held_ are
    // already let go and erased when that pays).
    std::vector<float> held_;
    std::size_t held_skip_ = 0;
    std::int64_t held_start_ = 0;
};

VaryingRatioResampler::Impl::Impl(std::int32_t input_rate, std::int32_t output_rate, std::size_t channels)
    : channels_(channels),
      filter_(filter_for(channels)),
      equal_rates_(input_rate == output_rate),
      nominal_step_(static_cast<double>(input_rate) / output_rate),
      step_(nominal_step_) {
    if (input_rate <= 0 || output_rate <= 0) throw std::invalid_argument("resampler rates must be positive");
    if (channels == 0) throw std::invalid_argument("resampler needs at least one channel");

    // In cycles per input frame: downsampling narrows the filter by the ratio.
    const double scale = std::min(1.0, static_cast<double>(output_rate) / input_rate);
    const double cutoff = kCutoff * scale;
    const double transition = kTransition * scale;
    // Kaiser's estimates of the length and the window's shape for the attenuation.
    const double length = (kStopbandDb - 7.95) / (14.36 * transition) + 1.0;
    half_ = static_cast<std::size_t>(std::ceil(length / 2.0));
    taps_ = (2 * half_ + kLanes - 1) / kLanes * kLanes;
    history_ = taps_ + kLanes;
    const double beta = 0.1102 * (kStopbandDb - 8.7);
    const double window_norm = bessel_i0(beta);

    // Row r holds the coefficients for the fraction r / kPhases: tap j weighs input
    // frame (position's frame) + half_ + 1 - taps_ + j, at distance t from the position.
    // Row kPhases (the fraction 1) only gives the last row its deltas.
    std::vector<float> table((kPhases + 1) * taps_);
    const double half = static_cast<double>(half_);
    std::vector<double> values(taps_);
    for (std::size_t r = 0; r <= kPhases; ++r) {
        float* row = &table[r * taps_];
        double row_sum = 0.0;
        for (std::size_t j = 0; j < taps_; ++j) {
            const double t = static_cast<double>(r) / kPhases + static_cast<double>(taps_) - 1.0 - half -
                             static_cast<double>(j);
            double value = 0.0;
            if (std::abs(t) < half) {
                const double x = 2.0 * cutoff * t;
                const double sinc = x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
                const double ratio = t / half;
                value = 2.0 * cutoff * sinc * bessel_i0(beta * std::sqrt(1.0 - ratio * ratio)) / window_norm;
            }
            values[j] = value;
            row_sum += value;
        }
        // Each row passes a constant unchanged, whatever the fraction.
        for (std::size_t j = 0; j < taps_; ++j) row[j] = static_cast<float>(values[j] / row_sum);
    }
    table_.assign(table.begin(), table.end() - static_cast<std::ptrdiff_t>(taps_));
    deltas_.resize(table_.size());
    for (std::size_t i = 0; i < deltas_.size(); ++i) deltas_[i] = table[i + taps_] - table[i];

    // Before the first input frame the input is silence: as much of it as an output
    // frame at position 0, moved back by the history, needs.
    held_start_ = first_kept();
    held_.assign(static_cast<std::size_t>(-held_start_) * channels_, 0.0f);
}

std::int64_t VaryingRatioResampler::Impl::first_kept() const {
    return position_frame_ + static_cast<std::int64_t>(half_) + 1 - static_cast<std::int64_t>(taps_) -
           static_cast<std::int64_t>(history_);
}

std::int64_t VaryingRatioResampler::Impl::lowest_position() const {
    return held_start_ + static_cast<std::int64_t>(taps_) - static_cast<std::int64_t>(half_) - 1;
}

const float* VaryingRatioResampler::Impl::held_frame(std::int64_t index) const {
    return held_.data() + (held_skip_ + static_cast<std::size_t>(index - held_start_)) * channels_;
}

void VaryingRatioResampler::Impl::set_speed(double speed) {
    if (!std::isfinite(speed)) return;
    speed_ = std::clamp(speed, kMinSpeed, kMaxSpeed);
    step_ = nominal_step_ / speed_;
}

void VaryingRatioResampler::Impl::push(const float* input, std::size_t frames, std::vector<float>* output) {
    append(input, frames);
    produce(output);
    drop_unneeded();
}

void VaryingRatioResampler::Impl::append(const float* input, std::size_t frames) {
    const auto end = static_cast<std::int64_t>(pushed_);
    pushed_ += frames;
    // After a move forward past the input, the frames it skipped are never held.
    std::size_t skipped = 0;
    const std::int64_t first = first_kept();
    if (first > end) {
        held_.clear();
        held_skip_ = 0;
        skipped = static_cast<std::size_t>(std::min<std::int64_t>(first - end, static_cast<std::int64_t>(frames)));
        held_start_ = end + static_cast<std::int64_t>(skipped);
    }
    held_.insert(held_.end(), input + skipped * channels_, input + frames * channels_);
}

void VaryingRatioResampler::Impl::produce(std::vector<float>* output) {
    const auto available = static_cast<std::int64_t>(pushed_);
    const auto lookahead = static_cast<std::int64_t>(half_) + 1;
    const bool exact_copies = equal_rates_ && speed_ == 1.0;
    std::size_t at = output->size();
    if (exact_copies && position_fraction_ == 0.0) {
        // Equal rates, one clock: the input itself, bit for bit, all that is ready at once.
        const std::int64_t ready = available - lookahead - position_frame_ + 1;
        if (ready <= 0) return;
        const float* first = held_frame(position_frame_);
        output->insert(output->end(), first, first + static_cast<std::size_t>(ready) * channels_);
        position_frame_ += ready;
        return;
    }
    // Room for the frames this input allows (two more than the steps reach, against
    // rounding), made once; what is left over is cut off at the end.
    const double steps = static_cast<double>(available - lookahead - position_frame_) - position_fraction_;
    if (steps >= 0.0) output->resize(at + (static_cast<std::size_t>(steps / step_) + 2) * channels_);
    for (; position_frame_ + lookahead <= available; at += channels_) {
        if (at + channels_ > output->size()) output->resize(at + channels_);
        float* out = output->data() + at;
        if (exact_copies && position_fraction_ == 0.0) {
            // Equal rates, one clock: the input itself, bit for bit.
            const float* frame = held_frame(position_frame_);
            std::copy(frame, frame + channels_, out);
        } else {
            const double phase = position_fraction_ * kPhases;
            const auto row = static_cast<std::size_t>(phase);
            const auto between = static_cast<float>(phase - static_cast<double>(row));
            const float* lower = &table_[row * taps_];
            const float* delta = &deltas_[row * taps_];
            const float* x = held_frame(position_frame_ + lookahead - static_cast<std::int64_t>(taps_));
            if (filter_) {
                filter_(x, lower, delta, between, taps_, out);
            } else {
                filter_frame_any(x, lower, delta, between, taps_, channels_, out);
            }
        }
        position_fraction_ += step_;
        const double whole = std::floor(position_fraction_);
        position_frame_ += static_cast<std::int64_t>(whole);
        position_fraction_ -= whole;
    }
    output->resize(at);
}

void VaryingRatioResampler::Impl::drop_unneeded() {
    const std::int64_t first = std::min(first_kept(), static_cast<std::int64_t>(pushed_));
    if (first <= held_start_) return;
    held_skip_ += static_cast<std::size_t>(first - held_start_);
    held_start_ = first;
    // Erase what was let go once it outweighs what is kept: amortised, no frame is
    // moved more than once on average, and the vector keeps its capacity.
    const std::size_t held_frames = held_.size() / channels_ - held_skip_;
    if (held_skip_ >= held_frames) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_skip_ * channels_));
        held_skip_ = 0;
    }
}

void VaryingRatioResampler::Impl::move_position(double frames) {
    if (!std::isfinite(frames)) return;
    double whole = std::floor(frames);
    position_fraction_ += frames - whole;
    if (position_fraction_ >= 1.0) {
        position_fraction_ -= 1.0;
        whole += 1.0;
    }
    // Clamp in floating point first: a huge move must not overflow the frame count.
    const double lowest = static_cast<double>(lowest_position());
    const double target = static_cast<double>(position_frame_) + whole;
    if (target < lowest) {
        position_frame_ = lowest_position();
        position_fraction_ = 0.0;
        return;
    }
    position_frame_ = static_cast<std::int64_t>(std::min(target, 9.0e18));
}

VaryingRatioResampler::VaryingRatioResampler(std::int32_t input_rate, std::int32_t output_rate, std::size_t channels)
    : impl_(new Impl(input_rate, output_rate, channels)) {}

VaryingRatioResampler::~VaryingRatioResampler() { delete impl_; }

void VaryingRatioResampler::set_speed(double speed) { impl_->set_speed(speed); }

double VaryingRatioResampler::speed() const { return impl_->speed_; }

void VaryingRatioResampler::push(const float* input, std::size_t frames, std::vector<float>* output) {
    impl_->push(input, frames, output);
}

double VaryingRatioResampler::next_position() const { return impl_->next_position(); }

void VaryingRatioResampler::move_position(double frames) { impl_->move_position(frames); }

std::uint64_t VaryingRatioResampler::frames_pushed() const { return impl_->pushed_; }

std::size_t VaryingRatioResampler::lookahead() const { return impl_->half_ + 1; }

}  // namespace kelvane
