// LOCAL PLACEHOLDER (not committed): replaced by the resampler branch.
#include "varying_ratio_resampler.h"
namespace kelvane {
class VaryingRatioResampler::Impl { public: std::size_t channels; std::uint64_t pushed = 0; };
VaryingRatioResampler::VaryingRatioResampler(std::int32_t, std::int32_t, std::size_t channels) : impl_(new Impl{channels}) {}
VaryingRatioResampler::~VaryingRatioResampler() { delete impl_; }
void VaryingRatioResampler::set_speed(double) {}
double VaryingRatioResampler::speed() const { return 1.0; }
void VaryingRatioResampler::push(const float* input, std::size_t frames, std::vector<float>* output) {
    output->insert(output->end(), input, input + frames * impl_->channels); impl_->pushed += frames; }
double VaryingRatioResampler::next_position() const { return static_cast<double>(impl_->pushed); }
void VaryingRatioResampler::move_position(double) {}
std::uint64_t VaryingRatioResampler::frames_pushed() const { return impl_->pushed; }
std::size_t VaryingRatioResampler::lookahead() const { return 0; }
}
