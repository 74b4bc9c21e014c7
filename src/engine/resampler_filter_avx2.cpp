// The resampler's weighted sums with 8-lane AVX2 vectors and fused multiply-adds. This
// file alone is compiled for AVX2 and FMA and is reached only after
// cpu_has_avx2_fma(); like sample_conversion_avx2.cpp it uses no inline function or
// template that other files also use, whose one kept copy could be this file's.
#include "resampler_filter.h"

#include <immintrin.h>

namespace kelvane::resampler_filter {

void filter_mono_avx2(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                      float* out) {
    const __m256 weigh = _mm256_set1_ps(between);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < taps; j += 8) {
        const __m256 weight = _mm256_fmadd_ps(weigh, _mm256_loadu_ps(delta + j), _mm256_loadu_ps(lower + j));
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(x + j), weight, sum);
    }
    __m128 four = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    four = _mm_add_ps(four, _mm_movehl_ps(four, four));
    four = _mm_add_ss(four, _mm_shuffle_ps(four, four, 1));
    out[0] = _mm_cvtss_f32(four);
}

void filter_stereo_avx2(const float* x, const float* lower, const float* delta, float between, std::size_t taps,
                        float* out) {
    const __m256 weigh = _mm256_set1_ps(between);
    // Each tap's weight twice, for the left and right samples of its frame.
    const __m256i first_four = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i last_four = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    __m256 first_sum = _mm256_setzero_ps();
    __m256 last_sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < taps; j += 8, x += 16) {
        const __m256 weight = _mm256_fmadd_ps(weigh, _mm256_loadu_ps(delta + j), _mm256_loadu_ps(lower + j));
        first_sum = _mm256_fmadd_ps(_mm256_loadu_ps(x), _mm256_permutevar8x32_ps(weight, first_four), first_sum);
        last_sum = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8), _mm256_permutevar8x32_ps(weight, last_four), last_sum);
    }
    const __m256 sum = _mm256_add_ps(first_sum, last_sum);  // left, right, left, right, ...
    __m128 four = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    four = _mm_add_ps(four, _mm_movehl_ps(four, four));
    out[0] = _mm_cvtss_f32(four);
    out[1] = _mm_cvtss_f32(_mm_shuffle_ps(four, four, 1));
}

}  // namespace kelvane::resampler_filter
