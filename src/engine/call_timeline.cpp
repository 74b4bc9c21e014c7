// LOCAL PLACEHOLDER (not committed): replaced by the call-timeline branch.
#include "call_timeline.h"
#include <algorithm>
#include <deque>
namespace kelvane {
class CallTimeline::Impl { public:
  SideFormat f[2]; std::deque<float> q[2]; std::optional<double> start; std::uint64_t taken = 0; };
CallTimeline::CallTimeline(SideFormat s, SideFormat m, CallTimelineSettings) : impl_(std::make_unique<Impl>()) { impl_->f[0]=s; impl_->f[1]=m; }
CallTimeline::~CallTimeline() = default;
void CallTimeline::add(CallSide side, const float* samples, std::size_t frames, double t, bool) {
  int i = static_cast<int>(side); if (!impl_->start) impl_->start = t;
  impl_->q[i].insert(impl_->q[i].end(), samples, samples + frames * impl_->f[i].channels); }
std::size_t CallTimeline::take(std::vector<float>* out) { auto& d = *impl_;
  std::size_t n = std::min(d.q[0].size() / d.f[0].channels, d.q[1].size() / d.f[1].channels);
  for (std::size_t k = 0; k < n; ++k) for (int i = 0; i < 2; ++i) for (int c = 0; c < d.f[i].channels; ++c) { out->push_back(d.q[i].front()); d.q[i].pop_front(); }
  d.taken += n; return n; }
std::size_t CallTimeline::take_rest(std::vector<float>* out) { auto& d = *impl_;
  std::size_t n = std::max(d.q[0].size() / d.f[0].channels, d.q[1].size() / d.f[1].channels);
  for (std::size_t k = 0; k < n; ++k) for (int i = 0; i < 2; ++i) for (int c = 0; c < d.f[i].channels; ++c) { if (d.q[i].empty()) out->push_back(0); else { out->push_back(d.q[i].front()); d.q[i].pop_front(); } }
  d.taken += n; return n; }
std::int32_t CallTimeline::sample_rate() const { return impl_->f[0].sample_rate; }
std::int32_t CallTimeline::channels() const { return impl_->f[0].channels + impl_->f[1].channels; }
std::int32_t CallTimeline::system_channels() const { return impl_->f[0].channels; }
std::int32_t CallTimeline::microphone_channels() const { return impl_->f[1].channels; }
std::optional<double> CallTimeline::start_time() const { return impl_->start; }
std::vector<SideGap> CallTimeline::gaps() const { return {}; }
std::uint64_t CallTimeline::frames_taken() const { return impl_->taken; }
double CallTimeline::measured_drift_ppm() const { return 0; }
double CallTimeline::placement_error_seconds() const { return 0; }
}
