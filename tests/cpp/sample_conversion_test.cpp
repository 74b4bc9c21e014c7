// Sample conversion: the scalar reference against known values and properties, and
// every vector implementation this processor can run against the scalar reference,
// bit for bit.
#include "little_endian.h"
#include "sample_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace kc = kelvane::conversion;

// Copies the four bytes of the float into an integer, since reading it through a cast pointer
// would break the aliasing rules. Comparing the results tells -0 from +0 and lets a NaN equal an
// identical NaN, neither of which == on floats does.
std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The inverse of bits_of. It builds values that no ordinary literal gives, such as a NaN with a
// chosen payload.
float float_of(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::string hex(std::uint32_t u) {
    std::ostringstream s;
    s << "0x" << std::hex << u;
    return s.str();
}

using kelvane::test_io::le_bytes;

// The vector implementations this processor can run.
std::vector<const kc::Kernels*> vector_tables() {
    // Stays empty when the build has no x86 kernels. Callers must cope with that: the
    // parameterised suite then has no instances, and the exhaustive test checks the scalar code
    // alone.
    std::vector<const kc::Kernels*> tables;
#if defined(KELVANE_HAVE_X86_KERNELS)
    tables.push_back(&kc::sse2_kernels());
    // The AVX2 table is added only after asking the processor, because executing an instruction it
    // lacks would end the whole test program. The SSE2 table goes in without a runtime check.
    if (kc::cpu_has_avx2()) tables.push_back(&kc::avx2_kernels());
#endif
    return tables;
}

// Compares two float arrays by bit pattern; reports the first few differing elements.
::testing::AssertionResult same_bits(const float* expected, const float* actual, std::size_t count) {
    std::ostringstream report;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t e = bits_of(expected[i]);
        const std::uint32_t a = bits_of(actual[i]);
        if (e == a) continue;
        // The increment runs for each mismatch, but only the first five are written out, so the
        // message stays short while the total in its heading is still complete.
        if (++differing <= 5) {
            report << "\n  [" << i << "] expected " << hex(e) << " (" << expected[i] << ") got " << hex(a) << " ("
                   << actual[i] << ")";
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << count << " differ:" << report.str();
}

::testing::AssertionResult same_pcm16(const std::int16_t* expected, const std::int16_t* actual,
                                      std::size_t count, const float* input) {
    // Works as same_bits does, but compares integers directly. The input is printed by bit pattern
    // as well as by value, because printed text does not tell one NaN payload from another.
    std::ostringstream report;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (expected[i] == actual[i]) continue;
        if (++differing <= 5) {
            report << "\n  [" << i << "] input " << hex(bits_of(input[i])) << " (" << input[i]
                   << ") expected " << expected[i] << " got " << actual[i];
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << count << " differ:" << report.str();
}

// Float values that stress the conversions: signed zeros, infinities, NaNs of both
// signs with quiet and signalling payloads, denormals, the neighbours of +-1 and of
// the points where s * 32767 crosses an integer, and magnitudes far out of range.
std::vector<float> special_floats() {
    std::vector<std::uint32_t> patterns = {
        0x00000000, 0x80000000,                          // +-0
        0x7F800000, 0xFF800000,                          // +-inf
        0x7FC00000, 0xFFC00000, 0x7FFFFFFF, 0xFFFFFFFF,  // quiet NaNs
        0x7FC12345, 0xFFD00001, 0x7F800001, 0xFF800001,  // payloads, signalling NaNs
        0x7FBFFFFF, 0xFFA5A5A5,                          //
        0x00000001, 0x80000001, 0x00400000, 0x807FFFFF,  // denormals
        0x00800000, 0x80800000,                          // smallest normals
        0x7F7FFFFF, 0xFF7FFFFF,                          // +-FLT_MAX
        0x4F000000, 0xCF000000,                          // +-2^31
        0x4EFFFFFF, 0xCEFFFFFF,                          // just below +-2^31
        0x4F800000, 0xCF800000,                          // +-2^32
    };
    std::vector<float> values;
    // The patterns go through float_of because they are bit images, not numbers. Converting
    // 0x7F800000 numerically would give about 2.1e9 instead of infinity.
    for (std::uint32_t p : patterns) values.push_back(float_of(p));
    for (float v : {1.0f, 1.5f, 2.0f, 32767.0f, 32768.0f, 65536.0f, 1e10f, 0.5f, 0.1f}) {
        values.push_back(v);
        values.push_back(-v);
    }
    // Gives the float on each side of +1 and of -1. The spacing halves below a power of two, so
    // the neighbours of 1 are 1 - 2^-24 and 1 + 2^-23, one inside the clamping range and one
    // outside.
    for (float v : {1.0f, -1.0f}) {
        values.push_back(std::nextafter(v, 2.0f));
        values.push_back(std::nextafter(v, -2.0f));
    }
    for (int k : {1, 2, 3, 100, 16383, 16384, 32765, 32766}) {
        // The quotient is rounded to the nearest float, so t times 32767 may fall just under k or
        // just over it. With truncation the first gives k - 1 and the second k, which is why t is
        // taken together with both of its neighbours.
        const float t = static_cast<float>(k) / 32767.0f;
        for (float v : {t, std::nextafter(t, 2.0f), std::nextafter(t, 0.0f)}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    return values;
}

// Ordinary samples in (-1, 1) to surround the special values with.
std::vector<float> ordinary_floats(std::size_t count, std::uint32_t seed) {
    // A fixed seed makes each run with the same standard library see the same samples, so a
    // failure can be reproduced. The range stops short of 1, so that none of these values reaches
    // the clamp.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.999f, 0.999f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// ---------------------------------------------------------------------------------
// The scalar reference itself.

TEST(ScalarReference, FloatToPcm16KnownValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 32767 and the fraction is cut off toward zero: 0.5 gives 16383.5 and so 16383,
    // and -0.5 gives -16383, not -16384. Input beyond +-1 clamps to +-32767, so -32768 is not
    // produced, and NaN of either sign becomes 0.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},   {1.5f, 32767},   {inf, 32767},     {0.5f, 16383},   {0.1f, 3276},
        {0.0f, 0},       {-0.0f, 0},      {-0.5f, -16383},  {-1.0f, -32767}, {-2.0f, -32767},
        {-inf, -32767},  {nan, 0},        {-nan, 0},        {float_of(0x7F800001), 0},
        {float_of(0xFFFFFFFF), 0},        {1e30f, 32767},   {-1e30f, -32767},
        {float_of(0x00000001), 0},        {float_of(0x80000001), 0},
    };
    for (const auto& c : cases) {
        // No expected result equals 12345, so a kernel that writes nothing fails instead of
        // passing on a leftover value.
        std::int16_t out = 12345;
        kc::scalar_kernels().float_to_pcm16(&c.in, &out, 1);
        EXPECT_EQ(out, c.out) << "input " << c.in << " (" << hex(bits_of(c.in)) << ")";
    }
}

TEST(ScalarReference, Pcm16ToFloatKnownValues) {
    // Reading divides by 32768 while writing multiplies by 32767, so the two are not inverses:
    // 16384 reads as 0.5, which is written back as 16383. The top sample 32767 stays just below 1.
    const struct {
        std::int16_t in;
        float out;
    } cases[] = {
        {-32768, -1.0f}, {32767, 0.999969482421875f}, {16384, 0.5f},
        {1, 3.0517578125e-05f}, {0, 0.0f}, {-1, -3.0517578125e-05f},
    };
    for (const auto& c : cases) {
        // The readers take raw little-endian bytes, not int16 pointers, so each sample is
        // serialised first.
        const auto in = le_bytes<std::int16_t>({c.in});
        // -99 lies outside the range of the conversion, so an output left unwritten cannot match.
        float out = -99.0f;
        kc::scalar_kernels().pcm16_to_float(in.data(), &out, 1);
        EXPECT_EQ(bits_of(out), bits_of(c.out)) << "input " << c.in << " gave " << out;
    }
}

TEST(ScalarReference, Pcm32ToFloatKnownValues) {
    // The divisor is 2^31, but a float holds 24 significant bits, so just below 2^31 neighbouring
    // floats are 128 apart. 2147483520 is 2^31 - 128 and is exact; 2147483647 is nearest to 2^31
    // and gives exactly 1.0, so positive full scale does reach 1 here, unlike at 16 bits.
    const struct {
        std::int32_t in;
        float out;
    } cases[] = {
        {std::numeric_limits<std::int32_t>::min(), -1.0f},
        {2147483647, 1.0f},
        {2147483520, 1.0f - 0x1p-24f},
        {2147483584, 1.0f},  // halfway between 1 - 2^-24 and 1: ties to even
        {2147483583, 1.0f - 0x1p-24f},
        {1, 4.656612873077393e-10f},
        {0, 0.0f},
        {-1, -4.656612873077393e-10f},
        {1 << 30, 0.5f},
    };
    for (const auto& c : cases) {
        const auto in = le_bytes<std::uint32_t>({static_cast<std::uint32_t>(c.in)});
        float out = -99.0f;
        kc::scalar_kernels().pcm32_to_float(in.data(), &out, 1);
        EXPECT_EQ(bits_of(out), bits_of(c.out)) << "input " << c.in << " gave " << out;
    }
}

// Every int16 maps to x / 32768 exactly, so scaling back recovers it.
TEST(ScalarReference, Pcm16ToFloatIsExactForAllValues) {
    std::vector<std::int16_t> values;
    // The counter is an int because an int16 could never exceed 32767, and the loop would not end.
    for (int x = -32768; x <= 32767; ++x) values.push_back(static_cast<std::int16_t>(x));
    const auto in = le_bytes<std::int16_t>(values);
    std::vector<float> out(values.size());
    kc::scalar_kernels().pcm16_to_float(in.data(), out.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Multiplying by 32768 only changes the exponent, so this adds no rounding of its own, and
        // equality shows that the conversion lost nothing.
        ASSERT_EQ(out[i] * 32768.0f, static_cast<float>(values[i])) << "value " << values[i];
    }
}

// The scalar result equals the exact quotient x / 2^31 (exact in double) rounded once
// to float, for edge values and random ones.
TEST(ScalarReference, Pcm32ToFloatRoundsTheExactQuotientOnce) {
    std::mt19937 rng(7);
    // 0x01000001 is 2^24 + 1, the first positive integer a float cannot hold; it is a tie that
    // rounds down to 2^24. 0x01000003 is a tie that rounds up to 2^24 + 4, and 0xFEFFFFFF is the
    // negative of the first.
    std::vector<std::uint32_t> values = {0x80000000u, 0x80000001u, 0x7FFFFFFFu, 0x7FFFFFC0u,
                                         0x7FFFFF80u, 0x01000001u, 0x01000003u, 0xFEFFFFFFu};
    for (int i = 0; i < 100000; ++i) values.push_back(rng());
    const auto in = le_bytes<std::uint32_t>(values);
    std::vector<float> out(values.size());
    kc::scalar_kernels().pcm32_to_float(in.data(), out.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The pattern must pass through int32 to regain its sign: 0x80000000 has to count as -2^31
        // and give -1, where the unsigned value would give +1. The narrowing to float in the
        // assertion is then the single rounding.
        const double exact = static_cast<double>(static_cast<std::int32_t>(values[i])) * 0x1p-31;
        ASSERT_EQ(bits_of(out[i]), bits_of(static_cast<float>(exact))) << "input " << hex(values[i]);
    }
}

// ---------------------------------------------------------------------------------
// The scalar-only converters for rarer formats.

TEST(RareConverters, Pcm8ToFloat) {
    // Eight-bit samples are unsigned with silence at 128, so the value is (x - 128) / 128: 192
    // gives 64 / 128 = 0.5, and 255 gives 127 / 128 = 0.9921875.
    const struct {
        std::uint8_t in;
        float out;
    } cases[] = {{0, -1.0f}, {128, 0.0f}, {255, 0.9921875f}, {192, 0.5f}, {127, -0.0078125f}};
    for (const auto& c : cases) {
        float out = -99.0f;
        kc::pcm8_to_float(&c.in, &out, 1);
        // The cast makes the stream print a number; a uint8_t would be printed as a character.
        EXPECT_EQ(bits_of(out), bits_of(c.out)) << "input " << int(c.in);
    }
}

TEST(RareConverters, Pcm24ToFloat) {
    // The top bit of the third byte is the sign, and the divisor is 2^23: bytes 00 00 80 give
    // -2^23 and so -1, while FF FF FF is the integer -1. Each 24-bit sample fits a float exactly,
    // so the expected bits involve no rounding.
    const struct {
        std::uint8_t in[3];
        float out;
    } cases[] = {
        {{0x00, 0x00, 0x80}, -1.0f},
        {{0xFF, 0xFF, 0x7F}, 1.0f - 0x1p-23f},
        {{0x00, 0x00, 0x40}, 0.5f},
        {{0x01, 0x00, 0x00}, 0x1p-23f},
        {{0xFF, 0xFF, 0xFF}, -0x1p-23f},
        {{0x00, 0x00, 0x00}, 0.0f},
        {{0x56, 0x34, 0x12}, 0x123456 * 0x1p-23f},  // byte order: least significant first
    };
    for (const auto& c : cases) {
        float out = -99.0f;
        kc::pcm24_to_float(c.in, &out, 1);
        EXPECT_EQ(bits_of(out), bits_of(c.out)) << "expected " << c.out << " got " << out;
    }
    // Packed three bytes apart, with no alignment.
    std::vector<std::uint8_t> packed = {0xAA, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00};
    float out[3];
    // Starting after the filler byte puts the samples at bytes 1, 4 and 7. The last one ends with
    // the vector, so a four-byte load for it would run past the end.
    kc::pcm24_to_float(packed.data() + 1, out, 3);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0x1p-23f);
}

TEST(RareConverters, Float64ToFloat) {
    const double inf = std::numeric_limits<double>::infinity();
    // Expected values are held as bits so that the sign of zero counts. 1 + 2^-24 lies halfway
    // between two floats and goes to 1, while a further 2^-30 tips it up to 1 + 2^-23. 1e300
    // exceeds the float range and becomes infinity; 1e-300 vanishes to zero.
    const struct {
        double in;
        std::uint32_t out_bits;
    } cases[] = {
        {1.0, bits_of(1.0f)},
        {-0.0, 0x80000000u},
        {0.1, bits_of(0.1f)},
        {1.0 + 0x1p-24, bits_of(1.0f)},                  // tie: to even
        {1.0 + 0x1p-24 + 0x1p-30, bits_of(1.0f + 0x1p-23f)},
        {inf, 0x7F800000u},
        {-inf, 0xFF800000u},
        {1e300, 0x7F800000u},
        {1e-300, 0x00000000u},
    };
    for (const auto& c : cases) {
        std::uint64_t b;
        std::memcpy(&b, &c.in, sizeof b);
        // Writing the low word first, each word in little-endian order, yields the eight bytes of
        // a little-endian double whatever the byte order of the host.
        const auto in = le_bytes<std::uint32_t>({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)});
        float out = -99.0f;
        kc::float64_to_float(in.data(), &out, 1);
        EXPECT_EQ(bits_of(out), c.out_bits) << "input " << c.in << " got " << out;
    }
    // NaN is tested apart from the table because only its being a NaN is required, not a
    // particular payload or sign.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t b;
    std::memcpy(&b, &nan, sizeof b);
    const auto in = le_bytes<std::uint32_t>({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)});
    float out = 0.0f;
    kc::float64_to_float(in.data(), &out, 1);
    EXPECT_TRUE(std::isnan(out));
}

// The file writers at 24 and 32 bits: known values (rounding, saturation, NaN, byte
// order), then every 24-bit sample and a spread of 32-bit ones read and written back.
TEST(FileWriters, FloatToPcm24AndPcm32KnownValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // These writers scale by 2^23 and 2^31 and round to nearest, unlike the truncating 16-bit one.
    // Full scale is lopsided: -1 is exactly the lowest integer, but +1 would be 0x800000, one more
    // than 24 bits can hold, so it saturates. The input 0.5 * 2^-23 is half a step at 24 bits but
    // a whole 0x80 at 32.
    const struct {
        float in;
        std::int32_t pcm24;
        std::int32_t pcm32;
    } cases[] = {
        {0.0f, 0, 0},
        {-0.0f, 0, 0},
        {0.5f, 0x400000, 0x40000000},
        {-1.0f, -0x800000, std::numeric_limits<std::int32_t>::min()},
        {1.0f, 0x7FFFFF, std::numeric_limits<std::int32_t>::max()},  // saturated
        {1.5f, 0x7FFFFF, std::numeric_limits<std::int32_t>::max()},
        {-7.0f, -0x800000, std::numeric_limits<std::int32_t>::min()},
        {inf, 0x7FFFFF, std::numeric_limits<std::int32_t>::max()},
        {-inf, -0x800000, std::numeric_limits<std::int32_t>::min()},
        {nan, 0, 0},
        {0.5f * 0x1p-23f, 0, 0x80},          // a tie at 24 bits: to even
        {1.5f * 0x1p-23f, 2, 0x180},         // a tie at 24 bits: to even
        {-0.75f * 0x1p-23f, -1, -0xC0},
        {0x123456 * 0x1p-23f, 0x123456, 0x12345600},
    };
    for (const auto& c : cases) {
        // Each buffer is one byte longer than its sample and filled with 0xEE, so a write of a
        // byte too many shows up.
        std::uint8_t out24[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        std::uint8_t out32[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        kc::float_to_pcm24(&c.in, out24, 1);
        kc::float_to_pcm32(&c.in, out32, 1);
        const std::vector<std::uint8_t> pcm32 = le_bytes<std::int32_t>({c.pcm32});
        // The low three bytes of a little-endian two's complement int32 are the 24-bit sample,
        // also for negatives: -0x800000 is stored as 00 00 80 FF, and only the final FF has to be
        // replaced.
        std::vector<std::uint8_t> pcm24 = le_bytes<std::int32_t>({c.pcm24});
        pcm24[3] = 0xEE;  // three bytes written, the fourth untouched
        EXPECT_EQ(std::vector<std::uint8_t>(out24, out24 + 4), pcm24) << "input " << c.in;
        EXPECT_EQ(std::vector<std::uint8_t>(out32, out32 + 4), pcm32) << "input " << c.in;
        EXPECT_EQ(out32[4], 0xEE);
    }
}

TEST(FileWriters, EveryPcm24SampleIsWrittenBackAsItWasRead) {
    // One entry for each of the 2^24 possible samples: 48 MiB here, as much again for the output,
    // and 64 MiB of floats between them.
    std::vector<std::uint8_t> in(3 * 0x1000000);
    for (std::uint32_t x = 0; x < 0x1000000; ++x) {
        in[3 * x] = static_cast<std::uint8_t>(x);
        in[3 * x + 1] = static_cast<std::uint8_t>(x >> 8);
        in[3 * x + 2] = static_cast<std::uint8_t>(x >> 16);
    }
    std::vector<float> samples(0x1000000);
    kc::pcm24_to_float(in.data(), samples.data(), samples.size());
    std::vector<std::uint8_t> out(in.size());
    kc::float_to_pcm24(samples.data(), out.data(), samples.size());
    // The round trip must be exact because reading divides by 2^23 without loss and writing
    // multiplies by the same factor. The product is already an integer within range, so neither
    // rounding nor saturation comes into play.
    EXPECT_TRUE(out == in);
}

TEST(FileWriters, Pcm32SamplesThatAFloatHoldsAreWrittenBackAsTheyWereRead) {
    // Integers with at most 24 significant bits are exact as floats.
    std::vector<std::int32_t> values = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 0x7FFFFF80};
    std::mt19937 random(27);
    for (int i = 0; i < 100000; ++i) {
        // The scale is 1 to 128. Drawing it in a statement of its own fixes which random number
        // serves which purpose, since the order of two calls inside one expression is not defined.
        const std::int32_t scale = std::int32_t{1} << (random() % 8);
        // The first factor lies in -2^23 to 2^23 - 1, so the product stays between -2^30 and 2^30
        // and cannot overflow. Multiplying by a power of two adds only trailing zero bits, which
        // keeps the value exact as a float.
        values.push_back((static_cast<std::int32_t>(random() & 0xFFFFFF) - 0x800000) * scale);
    }
    const std::vector<std::uint8_t> in = le_bytes(values);
    std::vector<float> samples(values.size());
    kc::pcm32_to_float(in.data(), samples.data(), samples.size());
    std::vector<std::uint8_t> out(in.size());
    kc::float_to_pcm32(samples.data(), out.data(), samples.size());
    EXPECT_TRUE(out == in);
}

TEST(FileWriters, FloatBytesKeepEveryBit) {
    // Zeros, one, a signalling NaN, a denormal, an infinity and an arbitrary pattern.
    const std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x3F800000u, 0x7FA00001u,
                                                 0x00000001u, 0xFF800000u, 0x12345678u};
    std::vector<float> samples;
    for (std::uint32_t bits : patterns) samples.push_back(float_of(bits));
    std::vector<std::uint8_t> out(4 * samples.size());
    kc::float_to_float_bytes(samples.data(), out.data(), samples.size());
    // The expected bytes come from the integer patterns and not from the floats. A writer that
    // turned the signalling NaN 0x7FA00001 into a quiet one would set bit 22 and fail here.
    EXPECT_EQ(out, le_bytes(patterns));
}

// ---------------------------------------------------------------------------------
// Each vector implementation against the scalar reference.

class VectorKernels : public ::testing::TestWithParam<const kc::Kernels*> {
protected:
    const kc::Kernels& scalar() const { return kc::scalar_kernels(); }
    // The parameter is an address taken in vector_tables, so it is not null, and the table it
    // points to must outlive the tests.
    const kc::Kernels& vec() const { return *GetParam(); }
};

TEST_P(VectorKernels, Pcm16ToFloatAllValues) {
    std::vector<std::int16_t> values;
    for (int x = -32768; x <= 32767; ++x) values.push_back(static_cast<std::int16_t>(x));
    // One spare byte in front: the samples are read once from an odd address, and once
    // from the even address before it (samples straddling two values, one fewer).
    auto bytes = le_bytes<std::int16_t>(values);
    bytes.insert(bytes.begin(), 0x5A);
    for (std::size_t start : {1, 0}) {
        const std::uint8_t* in = bytes.data() + start;
        // Byte 1 gives all 65536 samples and byte 0 gives 65535. The odd count leaves a remainder
        // for any loop that handles an even number of samples at a time, so the tail code runs
        // too.
        const std::size_t count = values.size() - (1 - start);
        std::vector<float> expected(count), actual(count);
        scalar().pcm16_to_float(in, expected.data(), count);
        vec().pcm16_to_float(in, actual.data(), count);
        EXPECT_TRUE(same_bits(expected.data(), actual.data(), count)) << "starting at byte " << start;
    }
}

TEST_P(VectorKernels, Pcm32ToFloatEdgesAndRandom) {
    std::vector<std::uint32_t> values = {0x80000000u, 0x80000001u, 0x7FFFFFFFu, 0x7FFFFF80u,
                                         0x7FFFFFC0u, 0x7FFFFFBFu, 0x7FFFFFC1u, 0x00000001u,
                                         0xFFFFFFFFu, 0x00000000u, 0x00FFFFFFu, 0x01000000u,
                                         0x01000001u, 0x01000002u, 0x01000003u, 0xFEFFFFFFu};
    // Values near every power of two above 2^24, where rounding starts, including
    // exact halfway points.
    for (int e = 24; e <= 30; ++e) {
        // Sixty-four bits are needed because 2 * p reaches 2^31 when e is 30, which an int32
        // cannot hold.
        const std::int64_t p = std::int64_t{1} << e;
        // Floats between 2^e and 2^(e+1) are 2^(e-23) apart, so half a step is 2^(e-24): 1 for e =
        // 24 and 64 for e = 30.
        const std::int64_t half_ulp = std::int64_t{1} << (e - 24);
        // Apart from p itself, the bases are ties. p + half_ulp goes down to p, p + 3 * half_ulp
        // goes up to p + 4 * half_ulp, and 2 * p - half_ulp goes up to 2 * p, so both directions
        // of ties-to-even occur. The offsets d then step just off each tie.
        for (std::int64_t base : {p, p + half_ulp, p + 3 * half_ulp, 2 * p - half_ulp}) {
            for (std::int64_t d = -2; d <= 2; ++d) {
                values.push_back(static_cast<std::uint32_t>(base + d));
                // The negation is done in 64 bits, and the cast reduces it modulo 2^32, which is
                // the two's complement pattern of the negative sample.
                values.push_back(static_cast<std::uint32_t>(-(base + d)));
            }
        }
    }
    std::mt19937 rng(12345);
    for (int i = 0; i < 2000000; ++i) values.push_back(rng());
    // Three spare bytes in front: read from every address modulo 4 (the values as
    // written from byte 3, byte-shifted mixtures of them from bytes 0 to 2).
    auto bytes = le_bytes<std::uint32_t>(values);
    bytes.insert(bytes.begin(), {0x11, 0x22, 0x33});
    for (std::size_t start : {3, 2, 1, 0}) {
        // At start 0 the first sample combines the three spare bytes with the lowest byte of
        // 0x80000000, giving 0x00332211. The shifted reads thus test different values as well as
        // different addresses.
        const std::uint8_t* in = bytes.data() + start;
        const std::size_t count = values.size() - (start == 3 ? 0 : 1);
        std::vector<float> expected(count), actual(count);
        scalar().pcm32_to_float(in, expected.data(), count);
        vec().pcm32_to_float(in, actual.data(), count);
        EXPECT_TRUE(same_bits(expected.data(), actual.data(), count)) << "starting at byte " << start;
    }
}

// Each special value at every position of the first vectors and of the scalar tail,
// among ordinary samples, for every count up to several vector widths.
TEST_P(VectorKernels, SpecialFloatsAtEveryPosition) {
    const std::vector<float> specials = special_floats();
    const std::size_t max_count = 70;  // > two iterations of the widest loop, plus its tail
    const std::vector<float> filler = ordinary_floats(max_count, 99);
    std::vector<float> in(max_count);
    std::vector<std::int16_t> pcm_expected(max_count), pcm_actual(max_count);
    std::vector<float> copy_expected(max_count), copy_actual(max_count);
    for (std::size_t count = 1; count <= max_count; ++count) {
        for (std::size_t pos = 0; pos < count; ++pos) {
            for (float special : specials) {
                // The input is restored each time, since otherwise the special value from an
                // earlier position would remain when pos moves on. Only the first count elements
                // are refilled because only those are read.
                std::copy(filler.begin(), filler.begin() + count, in.begin());
                in[pos] = special;
                scalar().float_to_pcm16(in.data(), pcm_expected.data(), count);
                vec().float_to_pcm16(in.data(), pcm_actual.data(), count);
                ASSERT_TRUE(same_pcm16(pcm_expected.data(), pcm_actual.data(), count, in.data()))
                    << "float_to_pcm16, count " << count << ", special at " << pos;

                const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
                scalar().copy_float(bytes, copy_expected.data(), count);
                vec().copy_float(bytes, copy_actual.data(), count);
                // Both copies are compared with the input itself and not with each other, so an
                // error common to both implementations would still be found.
                ASSERT_TRUE(same_bits(in.data(), copy_expected.data(), count))
                    << "scalar copy_float, count " << count << ", special at " << pos;
                ASSERT_TRUE(same_bits(in.data(), copy_actual.data(), count))
                    << "copy_float, count " << count << ", special at " << pos;
            }
        }
    }
}

// s * 32767 lands on or next to every integer k: the floats nearest k / 32767 and
// their neighbours, both signs, in one long run.
TEST_P(VectorKernels, FloatToPcm16TruncationBoundaries) {
    std::vector<float> in;
    for (int k = 0; k <= 32767; ++k) {
        const float t = static_cast<float>(k) / 32767.0f;
        float v = t;
        // Steps three floats below t; the loop after it then records seven in a row, from t - 3
        // steps to t + 3 steps. For k = 0 the run passes through the smallest denormals on both
        // sides of zero, and for k = 32767 it crosses 1 into the clamped range.
        for (int step = 0; step < 3; ++step) v = std::nextafter(v, -1.0f);
        for (int step = 0; step < 7; ++step) {
            in.push_back(v);
            in.push_back(-v);
            v = std::nextafter(v, 2.0f);
        }
    }
    std::vector<std::int16_t> expected(in.size()), actual(in.size());
    scalar().float_to_pcm16(in.data(), expected.data(), in.size());
    vec().float_to_pcm16(in.data(), actual.data(), in.size());
    EXPECT_TRUE(same_pcm16(expected.data(), actual.data(), in.size(), in.data()));
}

// Any pointer alignment and any count: same result as the scalar code and no write
// outside [out, out + count).
TEST_P(VectorKernels, UnalignedPointersAndCountsWriteOnlyTheirOutput) {
    constexpr std::size_t max_count = 70;
    constexpr std::size_t guard = 64;
    constexpr std::uint8_t canary = 0xA5;
    std::vector<float> source = ordinary_floats(max_count + 64, 5);
    const auto specials = special_floats();
    // Every third sample becomes a special value. The index is reduced modulo the size of the list
    // because i runs past its end.
    for (std::size_t i = 0; i < source.size(); i += 3) source[i] = specials[i % specials.size()];
    std::vector<std::uint8_t> raw(4 * source.size() + 64);
    std::mt19937 rng(3);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    // The floats sit at byte 32 with random bytes on both sides. Input offsets 0 to 31 therefore
    // begin in the random part and run on into the samples at every byte alignment, and even 70
    // four-byte samples from offset 31 end well inside the buffer.
    std::memcpy(raw.data() + 32, source.data(), 4 * source.size());

    // The furthest output starts 28 bytes past the leading guard and is 280 bytes long. The extra
    // 64 bytes absorb that shift, so at least a full guard remains behind every output.
    std::vector<std::uint8_t> expected_buf(4 * max_count + 2 * guard + 64);
    std::vector<std::uint8_t> actual_buf(expected_buf.size());

    // Runs one kernel on both implementations, writing at the given byte offset past
    // the guard, and checks that the vector one wrote nothing outside its output and
    // the same bytes as the scalar one inside it.
    auto check = [&](const char* what, std::size_t count, std::size_t out_offset,
                     std::size_t out_bytes, auto run) {
        // Both buffers are refilled for each run, because output left by a longer or differently
        // placed run would look like a stray write in this one.
        std::fill(expected_buf.begin(), expected_buf.end(), canary);
        std::fill(actual_buf.begin(), actual_buf.end(), canary);
        const std::size_t begin = guard + out_offset;
        run(scalar(), expected_buf.data() + begin);
        run(vec(), actual_buf.data() + begin);
        for (std::size_t i = 0; i < actual_buf.size(); ++i) {
            if (i < begin || i >= begin + out_bytes) {
                // A fatal assertion returns only from this lambda, not from the test, so the
                // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop there as well. The signed
                // casts make a byte before the output print as, say, -4 instead of a huge unsigned
                // number.
                ASSERT_EQ(actual_buf[i], canary) << what << " wrote outside its output: byte "
                                                 << static_cast<long>(i) - static_cast<long>(begin)
                                                 << " from the start, count " << count;
            }
        }
        ASSERT_EQ(0, std::memcmp(expected_buf.data() + begin, actual_buf.data() + begin, out_bytes))
            << what << ": output differs, count " << count << ", output offset " << out_offset;
    };

    using BytesToFloat = void (*)(const std::uint8_t*, float*, std::size_t);
    // These three kernels share one signature, so a pointer to member can select the same entry
    // from either the scalar or the vector table. float_to_pcm16 has other types and gets its own
    // loop.
    const struct {
        const char* name;
        BytesToFloat kc::Kernels::*kernel;
    } byte_kernels[] = {
        {"pcm16_to_float", &kc::Kernels::pcm16_to_float},
        {"pcm32_to_float", &kc::Kernels::pcm32_to_float},
        {"copy_float", &kc::Kernels::copy_float},
    };

    // Count 0 is included: nothing is compared then, but the guard check still demands that no
    // byte was written.
    for (std::size_t count = 0; count <= max_count; ++count) {
        for (std::size_t in_elem = 0; in_elem < 8; ++in_elem) {
            const float* in = source.data() + in_elem;
            // Sixteen steps of two bytes, like the eight float steps of the input, cover every
            // element-aligned position within 32 bytes. Output offsets are whole elements
            // throughout, so the typed pointer stays properly aligned.
            for (std::size_t out_elem = 0; out_elem < 16; ++out_elem) {
                ASSERT_NO_FATAL_FAILURE(check("float_to_pcm16", count, 2 * out_elem, 2 * count,
                                              [&](const kc::Kernels& k, std::uint8_t* out) {
                                                  k.float_to_pcm16(in, reinterpret_cast<std::int16_t*>(out), count);
                                              }))
                    << "input offset " << in_elem << " floats";
            }
        }
        for (const auto& bk : byte_kernels) {
            for (std::size_t in_byte = 0; in_byte < 32; ++in_byte) {
                const std::uint8_t* in = raw.data() + in_byte;
                for (std::size_t out_elem : {0, 1, 3, 5, 7}) {
                    ASSERT_NO_FATAL_FAILURE(check(bk.name, count, 4 * out_elem, 4 * count,
                                                  [&](const kc::Kernels& k, std::uint8_t* out) {
                                                      (k.*bk.kernel)(in, reinterpret_cast<float*>(out), count);
                                                  }))
                        << "input offset " << in_byte << " bytes";
                }
            }
        }
    }
}

// Supplies the suffix of each test name. GoogleTest accepts only letters, digits and underscores
// there and needs the names to differ, so the name field of a new table must meet both conditions.
std::string table_name(const ::testing::TestParamInfo<const kc::Kernels*>& info) {
    return info.param->name;
}

INSTANTIATE_TEST_SUITE_P(Available, VectorKernels, ::testing::ValuesIn(vector_tables()), table_name);
// GoogleTest reports a parameterised suite without any instance as a failure; this permits it for
// builds where vector_tables returns nothing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorKernels);

// ---------------------------------------------------------------------------------
// Every float bit pattern through float_to_pcm16. The scalar reference must be odd
// (f(-x) = -f(x)), monotone in the value, never -32768 and 0 for NaN; every vector
// implementation must match it everywhere.

TEST(AllFloatPatterns, FloatToPcm16) {
#if KELVANE_SANITIZED
    // GTEST_SKIP returns from the test at once, so the code after it is still compiled but does
    // not run.
    GTEST_SKIP() << "2^32 conversions per implementation take too long under sanitizers";
#endif
#if !defined(__OPTIMIZE__)
    GTEST_SKIP() << "2^32 conversions per implementation take too long without optimisation";
#endif
    const auto tables = vector_tables();
    // Working in pieces keeps the buffers small. The size divides 2^31, so the last piece ends
    // exactly at pattern 0x7FFFFFFF.
    constexpr std::size_t chunk = 1 << 16;
    std::vector<float> pos(chunk), neg(chunk);
    std::vector<std::int16_t> pos_ref(chunk), neg_ref(chunk), out(chunk);
    // These carry over from one chunk to the next, so the ordering is also checked across chunk
    // borders. Zero is the right start because the first pattern is +0.
    std::int16_t previous_pos = 0, previous_neg = 0;
    std::size_t failures = 0;
    for (std::uint64_t start = 0; start < (std::uint64_t{1} << 31); start += chunk) {
        for (std::size_t i = 0; i < chunk; ++i) {
            const auto u = static_cast<std::uint32_t>(start + i);
            pos[i] = float_of(u);
            // Only patterns with a clear sign bit are counted through; setting the bit yields the
            // other half, and each pair is x and -x for the oddness check.
            neg[i] = float_of(u | 0x80000000u);
        }
        kc::scalar_kernels().float_to_pcm16(pos.data(), pos_ref.data(), chunk);
        kc::scalar_kernels().float_to_pcm16(neg.data(), neg_ref.data(), chunk);
        for (std::size_t i = 0; i < chunk; ++i) {
            const auto u = static_cast<std::uint32_t>(start + i);
            // A NaN has all exponent bits set and a nonzero fraction, so without its sign it lies
            // above the infinity pattern. Infinity itself counts as an ordinary ordered value.
            const bool nan = (u & 0x7FFFFFFFu) > 0x7F800000u;
            // The negation is done in int, so -32768 becomes 32768 without overflow and matches no
            // int16. Equality thus rules out -32768 on the negative side, and the second condition
            // rules it out on the positive side.
            bool ok = pos_ref[i] == -neg_ref[i] && pos_ref[i] != -32768;
            if (nan) {
                ok = ok && pos_ref[i] == 0;
            } else {
                // Larger bit patterns are larger magnitudes.
                ok = ok && pos_ref[i] >= previous_pos && neg_ref[i] <= previous_neg;
                previous_pos = pos_ref[i];
                previous_neg = neg_ref[i];
            }
            if (!ok && ++failures <= 5) {
                ADD_FAILURE() << "scalar reference at " << hex(u) << ": f(x) = " << pos_ref[i]
                              << ", f(-x) = " << neg_ref[i];
            }
        }
        for (const kc::Kernels* k : tables) {
            k->float_to_pcm16(pos.data(), out.data(), chunk);
            // Comparing the whole chunk at once keeps the usual case fast; same_pcm16 walks it
            // again only to describe a mismatch. A differing chunk counts as one failure however
            // many elements differ.
            if (std::memcmp(out.data(), pos_ref.data(), 2 * chunk) != 0 && ++failures <= 5)
                ADD_FAILURE() << k->name << ": "
                              << same_pcm16(pos_ref.data(), out.data(), chunk, pos.data()).message();
            k->float_to_pcm16(neg.data(), out.data(), chunk);
            if (std::memcmp(out.data(), neg_ref.data(), 2 * chunk) != 0 && ++failures <= 5)
                ADD_FAILURE() << k->name << ": "
                              << same_pcm16(neg_ref.data(), out.data(), chunk, neg.data()).message();
        }
        // Tested once per chunk, so the current chunk is finished first. Five failures are
        // described in full, and later ones are only counted until this ends the test.
        if (failures > 5) FAIL() << "stopping after " << failures << " failures";
    }
    EXPECT_EQ(previous_pos, 32767);  // +inf, the last non-NaN pattern
    EXPECT_EQ(previous_neg, -32767);
}

// ---------------------------------------------------------------------------------
// The dispatching entry points.

TEST(Dispatch, EntryPointsMatchTheScalarReference) {
    std::printf("[ INFO     ] using %s kernels\n", kc::best_kernels().name);
    auto source = ordinary_floats(1000, 11);
    const auto specials = special_floats();
    // A stride of 7 leaves six ordinary samples between special ones. The last index must stay
    // below the 1000 samples, which limits the list to 143 entries.
    for (std::size_t i = 0; i < specials.size(); ++i) source[7 * i] = specials[i];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    const std::size_t n = source.size();
    const kc::Kernels& ref = kc::scalar_kernels();

    std::vector<std::int16_t> pcm_expected(n), pcm_actual(n);
    ref.float_to_pcm16(source.data(), pcm_expected.data(), n);
    kc::float_to_pcm16(source.data(), pcm_actual.data(), n);
    EXPECT_TRUE(same_pcm16(pcm_expected.data(), pcm_actual.data(), n, source.data()));

    std::vector<float> expected(n), actual(n);
    // The float bytes serve here as PCM input, which works because every bit pattern is a valid
    // integer sample. The 16-bit reader uses only the first half of them, the 32-bit reader all.
    ref.pcm16_to_float(bytes, expected.data(), n);
    kc::pcm16_to_float(bytes, actual.data(), n);
    EXPECT_TRUE(same_bits(expected.data(), actual.data(), n)) << "pcm16_to_float";
    ref.pcm32_to_float(bytes, expected.data(), n);
    kc::pcm32_to_float(bytes, actual.data(), n);
    EXPECT_TRUE(same_bits(expected.data(), actual.data(), n)) << "pcm32_to_float";
    // This overwrites all n results of the previous conversion, and the outcome is checked against
    // the source itself, so no scalar run is needed.
    kc::copy_float(bytes, actual.data(), n);
    EXPECT_TRUE(same_bits(source.data(), actual.data(), n)) << "copy_float";
}

}  // namespace
