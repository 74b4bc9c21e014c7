// AVX2 kernels. This file alone is compiled with -mavx2 and is reached only through
// avx2_kernels(), which the dispatcher hands out after cpu_has_avx2(). It must not
// use any inline function or template that other files also use (std::min, a
// container, ...): the linker keeps one copy of such a function for the whole
// program, and it could be this file's AVX2 copy, run on a processor without AVX2.
// Plain library calls such as memcpy are fine.
//
// Same results as the scalar reference, bit for bit: the kernels follow those in
// sample_conversion_sse2.cpp, whose comments say why each step matches. The remainder
// that does not fill a vector goes to the scalar code.
#include "sample_conversion.h"

#include <immintrin.h>


namespace kelvane::conversion {
namespace {
// Named apart from the public dispatching functions of the same names.
namespace impl {

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 scale = _mm256_set1_ps(pcm16_full_scale);
    const __m256i nan_marker = _mm256_set1_epi16(-32768);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256 a = _mm256_loadu_ps(in + i);
        __m256 b = _mm256_loadu_ps(in + i + 8);
        // Sample as second operand: NaN passes through the clamp (see the SSE2 file).
        a = _mm256_max_ps(minus_one, _mm256_min_ps(one, a));
        b = _mm256_max_ps(minus_one, _mm256_min_ps(one, b));
        const __m256i ia = _mm256_cvttps_epi32(_mm256_mul_ps(a, scale));
        const __m256i ib = _mm256_cvttps_epi32(_mm256_mul_ps(b, scale));
        // vpackssdw packs within 128-bit lanes (a0-3 b0-3 a4-7 b4-7); the permute
        // restores sample order. Only NaN lanes can hold -32768 after the pack.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(ia, ib), 0xD8);
        packed = _mm256_andnot_si256(_mm256_cmpeq_epi16(packed, nan_marker), packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    scalar_kernels().float_to_pcm16(in + i, out + i, count - i);
}

void pcm16_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    // Exact without conversion or multiply: see the SSE2 file.
    const __m256i magic = _mm256_set1_epi32(0x43808000);
    const __m256 offset = _mm256_set1_ps(257.0f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const auto* src = reinterpret_cast<const __m128i*>(in + 2 * i);
        const __m256i lo = _mm256_xor_si256(_mm256_cvtepu16_epi32(_mm_loadu_si128(src)), magic);
        const __m256i hi = _mm256_xor_si256(_mm256_cvtepu16_epi32(_mm_loadu_si128(src + 1)), magic);
        _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_castsi256_ps(lo), offset));
        _mm256_storeu_ps(out + i + 8, _mm256_sub_ps(_mm256_castsi256_ps(hi), offset));
    }
    scalar_kernels().pcm16_to_float(in + 2 * i, out + i, count - i);
}

void pcm32_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    const __m256 scale = _mm256_set1_ps(0x1p-31f);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const auto* src = reinterpret_cast<const __m256i*>(in + 4 * i);
        const __m256i a = _mm256_loadu_si256(src);
        const __m256i b = _mm256_loadu_si256(src + 1);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(a), scale));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(b), scale));
    }
    scalar_kernels().pcm32_to_float(in + 4 * i, out + i, count - i);
}

}  // namespace impl
}  // namespace

const Kernels& avx2_kernels() {
    // The copy is memcpy either way: the SSE2 table's, compiled without AVX2, serves.
    static const Kernels kernels{impl::float_to_pcm16, impl::pcm16_to_float, impl::pcm32_to_float,
                                 sse2_kernels().copy_float, "avx2"};
    return kernels;
}

}  // namespace kelvane::conversion
