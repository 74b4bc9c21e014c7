// Choice of kernel implementation for this processor, the dispatching entry points,
// and the scalar converters for rarer device formats.
#include "sample_conversion.h"

#include <cstring>

#if defined(KELVANE_HAVE_X86_KERNELS) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace kelvane::conversion {

#if defined(KELVANE_HAVE_X86_KERNELS)
bool cpu_has_avx2() {
#if defined(__GNUC__) || defined(__clang__)
    // The compiler runtime sets "avx2" only when the processor has AVX2 and the
    // operating system saves the YMM registers (OSXSAVE and XCR0 bits 1 and 2).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#elif defined(_MSC_VER)
    int regs[4];
    __cpuid(regs, 0);
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const bool osxsave = (regs[2] & (1 << 27)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    if (!osxsave || !avx) return false;
    if ((_xgetbv(0) & 0x6) != 0x6) return false;  // XMM and YMM state enabled by the OS
    __cpuidex(regs, 7, 0);
    return (regs[1] & (1 << 5)) != 0;
#else
    return false;
#endif
}
#endif

namespace {

const Kernels& choose_kernels() {
#if defined(KELVANE_HAVE_X86_KERNELS)
    if (cpu_has_avx2()) return avx2_kernels();
    return sse2_kernels();
#else
    return scalar_kernels();
#endif
}

inline std::uint32_t read_le32u(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

const Kernels& best_kernels() {
    // Decided once, on first use (thread-safe static initialisation).
    static const Kernels& kernels = choose_kernels();
    return kernels;
}

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
    best_kernels().float_to_pcm16(in, out, count);
}

void pcm16_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    best_kernels().pcm16_to_float(in, out, count);
}

void pcm32_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    best_kernels().pcm32_to_float(in, out, count);
}

void copy_float(const std::uint8_t* in, float* out, std::size_t count) {
    best_kernels().copy_float(in, out, count);
}

void pcm8_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<int>(in[i]) - 128) * 0x1p-7f;
    }
}

void pcm24_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = in + 3 * i;
        std::int32_t x = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
        if (x & 0x800000) x -= 0x1000000;  // sign-extend from 24 bits
        // |x| <= 2^23, so the conversion and the scale are both exact.
        out[i] = static_cast<float>(x) * 0x1p-23f;
    }
}

void float64_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bits = static_cast<std::uint64_t>(read_le32u(in + 8 * i)) |
                                   (static_cast<std::uint64_t>(read_le32u(in + 8 * i + 4)) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Rounds to nearest, ties to even; NaN stays NaN and, on IEEE targets,
        // magnitudes beyond the float range become infinities.
        out[i] = static_cast<float>(d);
    }
}

}  // namespace kelvane::conversion
