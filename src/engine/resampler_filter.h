// The resampler's inner loop, one output frame at a time, for processors with AVX2 and
// FMA (resampler_filter_avx2.cpp, the only file compiled for them). Reached only
// after cpu_has_avx2_fma().
#pragma once

#include <cstddef>

namespace kelvane::resampler_filter {

#if defined(KELVANE_HAVE_X86_KERNELS)
bool cpu_has_avx2_fma();

// For each channel (one, two), the sum over `taps` (a multiple of 8) of the input
// frames from `x` on times the coefficients `lower` + `between` * `delta`.
void filter_mono_avx2(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                      float* out);
void filter_stereo_avx2(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                        float* out);
#endif

}  // namespace kelvane::resampler_filter
