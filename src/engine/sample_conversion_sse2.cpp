// SSE2 kernels (the x86-64 baseline). Same results as the scalar reference, bit for
// bit, for every input (the comments in each kernel say why); the remainder that does
// not fill a vector goes to the scalar code itself. Loads and stores are unaligned
// throughout.
#include "sample_conversion.h"

#include <emmintrin.h>

#include <cstring>

namespace kelvane::conversion {
namespace {
// Named apart from the public dispatching functions of the same names.
namespace impl {

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minus_one = _mm_set1_ps(-1.0f);
    const __m128 scale = _mm_set1_ps(pcm16_full_scale);
    const __m128i nan_marker = _mm_set1_epi16(-32768);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128 a = _mm_loadu_ps(in + i);
        __m128 b = _mm_loadu_ps(in + i + 4);
        // minps/maxps return their second operand when either is NaN, so with the
        // sample second these are exactly "s > 1 ? 1 : s" and "s < -1 ? -1 : s":
        // NaN passes through both, as in the scalar code.
        a = _mm_max_ps(minus_one, _mm_min_ps(one, a));
        b = _mm_max_ps(minus_one, _mm_min_ps(one, b));
        // Clamped values give [-32767, 32767]; only NaN gives 0x80000000 here.
        const __m128i ia = _mm_cvttps_epi32(_mm_mul_ps(a, scale));
        const __m128i ib = _mm_cvttps_epi32(_mm_mul_ps(b, scale));
        // The saturating pack turns 0x80000000 into -32768, a value no other input
        // produces; those lanes are cleared to give NaN -> 0.
        __m128i packed = _mm_packs_epi32(ia, ib);
        packed = _mm_andnot_si128(_mm_cmpeq_epi16(packed, nan_marker), packed);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    scalar_kernels().float_to_pcm16(in + i, out + i, count - i);
}

void pcm16_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    // No int -> float conversion and no multiply: x + 32768 (= x ^ 0x8000 as 16 bits)
    // is placed in the low mantissa bits of 256.0f, whose last mantissa bit is worth
    // 2^-15, giving exactly 257 + x * 2^-15; subtracting 257 leaves x * 2^-15 exactly
    // (+0 for x = 0), the same value as the scalar code, in fewer operations.
    const __m128i zero = _mm_setzero_si128();
    const __m128i magic = _mm_set1_epi32(0x43808000);  // bits of 256.0f, plus the 0x8000 flip
    const __m128 offset = _mm_set1_ps(257.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        const __m128i lo = _mm_xor_si128(_mm_unpacklo_epi16(x, zero), magic);
        const __m128i hi = _mm_xor_si128(_mm_unpackhi_epi16(x, zero), magic);
        _mm_storeu_ps(out + i, _mm_sub_ps(_mm_castsi128_ps(lo), offset));
        _mm_storeu_ps(out + i + 4, _mm_sub_ps(_mm_castsi128_ps(hi), offset));
    }
    scalar_kernels().pcm16_to_float(in + 2 * i, out + i, count - i);
}

void pcm32_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    const __m128 scale = _mm_set1_ps(0x1p-31f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
        // cvtdq2ps rounds by MXCSR, as the scalar conversion does (nearest, ties to even).
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(a), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(b), scale));
    }
    scalar_kernels().pcm32_to_float(in + 4 * i, out + i, count - i);
}

void copy_float(const std::uint8_t* in, float* out, std::size_t count) {
    // The C library's memcpy picks the widest moves this processor has (it beat a
    // loop of 16-byte moves on a 960-sample block in conversion_bench) and only moves
    // bytes: NaN payloads, signs and denormals are untouched.
    if (count != 0) std::memcpy(out, in, count * sizeof(float));  // callers may pass null with 0
}

}  // namespace impl
}  // namespace

const Kernels& sse2_kernels() {
    static const Kernels kernels{impl::float_to_pcm16, impl::pcm16_to_float, impl::pcm32_to_float,
                                 impl::copy_float, "sse2"};
    return kernels;
}

}  // namespace kelvane::conversion
