// Sample conversion kernels: pure functions over arrays, no recorder state.
//
// The dispatching entry points in namespace kelvane::conversion pick the fastest
// implementation the processor supports (decided once). Every implementation gives
// the same result as the scalar reference, bit for bit, for every input.
//
// Packet input is read from raw bytes (little-endian, no alignment assumed), because
// device buffers carry no alignment guarantee.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::conversion {

// What a float sample of 1.0 becomes in a 16-bit file; -1.0 becomes its negative.
constexpr float pcm16_full_scale = 32767.0f;

// Table of one implementation of every kernel.
struct Kernels {
    // File output: clamp to [-1, 1], multiply by pcm16_full_scale in single precision,
    // truncate toward zero. NaN becomes 0.
    void (*float_to_pcm16)(const float* in, std::int16_t* out, std::size_t count);
    // Signed 16-bit little-endian integers times 2^-15.
    void (*pcm16_to_float)(const std::uint8_t* in, float* out, std::size_t count);
    // Signed 32-bit little-endian integers rounded to float (ties to even), times 2^-31.
    void (*pcm32_to_float)(const std::uint8_t* in, float* out, std::size_t count);
    // Little-endian 32-bit floats copied bit for bit.
    void (*copy_float)(const std::uint8_t* in, float* out, std::size_t count);
    const char* name;
};

// The scalar reference implementation; always available.
const Kernels& scalar_kernels();

#if defined(KELVANE_HAVE_X86_KERNELS)
// x86-64 implementations. sse2_kernels() is always usable on x86-64;
// avx2_kernels() only when cpu_has_avx2() is true.
const Kernels& sse2_kernels();
const Kernels& avx2_kernels();
bool cpu_has_avx2();
#endif

// The implementation chosen for this processor.
const Kernels& best_kernels();

// Dispatching entry points (best_kernels()).
void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count);
void pcm16_to_float(const std::uint8_t* in, float* out, std::size_t count);
void pcm32_to_float(const std::uint8_t* in, float* out, std::size_t count);
void copy_float(const std::uint8_t* in, float* out, std::size_t count);

// Rarer device formats, scalar only (sample_conversion_scalar.cpp).
// Unsigned 8-bit PCM: (x - 128) times 2^-7.
void pcm8_to_float(const std::uint8_t* in, float* out, std::size_t count);
// Signed 24-bit little-endian PCM packed in 3 bytes: x times 2^-23.
void pcm24_to_float(const std::uint8_t* in, float* out, std::size_t count);
// Little-endian 64-bit floats rounded to float (ties to even).
void float64_to_float(const std::uint8_t* in, float* out, std::size_t count);

// File output at higher resolutions, scalar only, written as little-endian bytes (no
// alignment assumed). x times 2^23 (2^31), rounded to nearest (ties to even) and
// saturated to the integer range, so that a sample read with pcm24_to_float
// (pcm32_to_float) is written back as it was. NaN becomes 0.
void float_to_pcm24(const float* in, std::uint8_t* out, std::size_t count);
void float_to_pcm32(const float* in, std::uint8_t* out, std::size_t count);
// Floats stored bit for bit as little-endian 32-bit floats.
void float_to_float_bytes(const float* in, std::uint8_t* out, std::size_t count);

}  // namespace kelvane::conversion
