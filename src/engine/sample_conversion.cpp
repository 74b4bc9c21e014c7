// Choice of kernel implementation for this processor and the dispatching entry points.
#include "sample_conversion.h"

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

}  // namespace kelvane::conversion
