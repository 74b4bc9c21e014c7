// The scalar kernels: the reference that every vector implementation is held to, bit
// for bit, by the tests (also what runs on processors without vector kernels), and the
// converters of rarer device formats, which have no vector implementation.
#include "sample_conversion.h"

#include <cmath>
#include <cstring>

namespace kelvane::conversion {
namespace {
// Named apart from the public dispatching functions of the same names.
namespace impl {

// Little-endian reads assembled from bytes: independent of host byte order and of
// alignment. Compilers turn them into single loads on little-endian targets.
inline std::int16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

inline std::uint32_t read_le32u(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float s = in[i];
        // NaN fails both comparisons below; converting it to an integer would be
        // undefined, so it is written as silence explicitly.
        if (s != s) {
            out[i] = 0;
            continue;
        }
        if (s > 1.0f) s = 1.0f;
        if (s < -1.0f) s = -1.0f;
        // |s * pcm16_full_scale| <= 32767, so the truncating conversion is always in range.
        out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(s * pcm16_full_scale));
    }
}

void pcm16_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(read_le16(in + 2 * i)) * 0x1p-15f;
    }
}

void pcm32_to_float(const std::uint8_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto x = static_cast<std::int32_t>(read_le32u(in + 4 * i));
        // int -> float rounds to nearest (ties to even); the power-of-two scale is exact.
        out[i] = static_cast<float>(x) * 0x1p-31f;
    }
}

void copy_float(const std::uint8_t* in, float* out, std::size_t count) {
    // Moved as integers so that nothing can quiet a signalling NaN or flush a
    // denormal on the way.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits = read_le32u(in + 4 * i);
        std::memcpy(out + i, &bits, sizeof bits);
    }
}

}  // namespace impl
}  // namespace

const Kernels& scalar_kernels() {
    static const Kernels kernels{impl::float_to_pcm16, impl::pcm16_to_float, impl::pcm32_to_float,
                                 impl::copy_float, "scalar"};
    return kernels;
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
        const std::uint64_t bits = static_cast<std::uint64_t>(impl::read_le32u(in + 8 * i)) |
                                   (static_cast<std::uint64_t>(impl::read_le32u(in + 8 * i + 4)) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Rounds to nearest, ties to even; NaN stays NaN and, on IEEE targets,
        // magnitudes beyond the float range become infinities.
        out[i] = static_cast<float>(d);
    }
}

namespace {

// `in` times `scale` as the nearest integer (ties to even) within [low, high]; NaN
// gives 0. The product is exact in double precision (a float has 24 significant bits,
// the scale is a power of two), so it is rounded once.
std::int32_t scaled_integer(float in, double scale, double low, double high) {
    if (in != in) return 0;
    const double scaled = std::nearbyint(static_cast<double>(in) * scale);
    if (scaled < low) return static_cast<std::int32_t>(low);
    if (scaled > high) return static_cast<std::int32_t>(high);
    return static_cast<std::int32_t>(scaled);
}

void put_le_bytes(std::uint32_t value, std::uint8_t* out, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

void float_to_pcm24(const float* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t x = scaled_integer(in[i], 0x1p23, -0x1p23, 0x1p23 - 1);
        put_le_bytes(static_cast<std::uint32_t>(x), out + 3 * i, 3);
    }
}

void float_to_pcm32(const float* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t x = scaled_integer(in[i], 0x1p31, -0x1p31, 0x1p31 - 1);
        put_le_bytes(static_cast<std::uint32_t>(x), out + 4 * i, 4);
    }
}

void float_to_float_bytes(const float* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, in + i, sizeof bits);
        put_le_bytes(bits, out + 4 * i, 4);
    }
}

}  // namespace kelvane::conversion
