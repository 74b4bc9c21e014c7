// Times every sample conversion kernel in every implementation this processor can run,
// next to memcpy of the kernel's input bytes (and, for reference, of its output bytes),
// and prints the times and their ratios.
//
// Two block sizes per kernel: one 480-frame stereo packet (960 samples, stays in
// cache) and a 16 MiB input block. Within a round all variants run one after another,
// so drifts in clock speed and background load hit them alike; ratios are taken
// within rounds and the median over rounds is printed.
//
// Usage: conversion_bench [rounds]   (default 41)
#include "sample_conversion.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace kc = kelvane::conversion;
using Clock = std::chrono::steady_clock;

// Called through a volatile pointer so the copy cannot be folded into anything else.
void* (*volatile memcpy_fn)(void*, const void*, std::size_t) = std::memcpy;

class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size)
        : size_(size), data_(static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {
        if (!data_) std::abort();
    }
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t* begin() { return data_; }
    std::uint8_t* end() { return data_ + size_; }

private:
    std::size_t size_;
    std::uint8_t* data_;
};

// One timed operation: `op` is called with the other fields. Every variant, memcpy
// included, costs the same two indirect calls around the work itself.
using Op = void (*)(const kc::Kernels*, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

struct Variant {
    Op op;
    const kc::Kernels* kernels;  // null for memcpy
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t n;  // samples, or bytes for memcpy
    void run() const { op(kernels, in, out, n); }
};

void copy_bytes(const kc::Kernels*, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    memcpy_fn(out, in, n);
}

struct KernelCase {
    const char* name;
    std::size_t in_bytes;   // per sample
    std::size_t out_bytes;  // per sample
    Op op;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per call of every variant in every round. Each round runs every variant
// `calls` times back to back, so ratios taken within a round compare runs made at
// nearly the same moment: a slow spell of the machine hits both sides of a ratio.
std::vector<std::vector<double>> measure(const std::vector<Variant>& variants, int rounds) {
    // Calibrate on the first variant (memcpy) so that one timed stretch lasts about a
    // millisecond; slower variants then take proportionally longer.
    std::size_t calls = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (std::size_t c = 0; c < calls; ++c) variants[0].run();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s > 1e-3 || calls >= (std::size_t{1} << 24)) break;
        calls *= 2;
    }
    std::vector<std::vector<double>> per_round(variants.size());
    for (int r = -3; r < rounds; ++r) {  // three warm-up rounds, not recorded
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const auto t0 = Clock::now();
            for (std::size_t c = 0; c < calls; ++c) variants[v].run();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (r >= 0) per_round[v].push_back(s / static_cast<double>(calls));
        }
    }
    return per_round;
}

// Median over rounds of a[r] / b[r].
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] / b[i];
    return median(r);
}

std::string format_time(double seconds) {
    char buf[32];
    if (seconds < 1e-6)
        std::snprintf(buf, sizeof buf, "%.0f ns", seconds * 1e9);
    else if (seconds < 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;

    std::vector<const kc::Kernels*> tables = {&kc::scalar_kernels()};
#if defined(KELVANE_HAVE_X86_KERNELS)
    tables.push_back(&kc::sse2_kernels());
    if (kc::cpu_has_avx2())
        tables.push_back(&kc::avx2_kernels());
    else
        std::printf("note: this processor has no AVX2; that column is left out\n");
#endif

    const KernelCase cases[] = {
        {"float_to_pcm16", 4, 2,
         [](const kc::Kernels* k, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
             k->float_to_pcm16(reinterpret_cast<const float*>(in), reinterpret_cast<std::int16_t*>(out), n);
         }},
        {"pcm16_to_float", 2, 4,
         [](const kc::Kernels* k, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
             k->pcm16_to_float(in, reinterpret_cast<float*>(out), n);
         }},
        {"pcm32_to_float", 4, 4,
         [](const kc::Kernels* k, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
             k->pcm32_to_float(in, reinterpret_cast<float*>(out), n);
         }},
        {"copy_float", 4, 4,
         [](const kc::Kernels* k, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
             k->copy_float(in, reinterpret_cast<float*>(out), n);
         }},
    };

    struct Block {
        const char* label;
        std::size_t input_bytes;  // 0: one 480-frame stereo packet of the kernel's input format
    };
    const Block blocks[] = {{"960 samples", 0}, {"16 MiB in", std::size_t{16} << 20}};

    struct Row {
        std::string kernel, block, bytes;
        std::vector<std::vector<double>> times;  // memcpy in, memcpy out, then each table
    };
    std::vector<Row> rows;

    std::mt19937 rng(1);
    unsigned sink = 0;
    for (const auto& kcase : cases) {
        for (const auto& block : blocks) {
            const std::size_t count = block.input_bytes ? block.input_bytes / kcase.in_bytes : 960;
            const std::size_t in_bytes = count * kcase.in_bytes;
            const std::size_t out_bytes = count * kcase.out_bytes;
            // 64-byte aligned buffers, so that every variant sees the same alignment in
            // every run. All variants write to the same destination, so that its cache
            // and page state is the same for each of them.
            AlignedBuffer in(in_bytes), dst(std::max(in_bytes, out_bytes)), out_sized(out_bytes);
            if (std::strcmp(kcase.name, "float_to_pcm16") == 0) {
                // Audio-like floats, some beyond full scale so the clamp is exercised.
                std::uniform_real_distribution<float> dist(-1.1f, 1.1f);
                for (std::size_t i = 0; i < count; ++i) {
                    const float f = dist(rng);
                    std::memcpy(&in[4 * i], &f, 4);
                }
            } else {
                for (auto& b : in) b = static_cast<std::uint8_t>(rng());
            }
            // Touch every buffer once so page faults stay out of the timing.
            std::memset(dst.data(), 0, dst.size());
            std::memset(out_sized.data(), 1, out_sized.size());

            std::vector<Variant> variants = {
                {copy_bytes, nullptr, in.data(), dst.data(), in_bytes},
                {copy_bytes, nullptr, out_sized.data(), dst.data(), out_bytes},
            };
            for (const auto* t : tables) variants.push_back({kcase.op, t, in.data(), dst.data(), count});

            char bytes[16];
            std::snprintf(bytes, sizeof bytes, "%zu->%zu", kcase.in_bytes, kcase.out_bytes);
            rows.push_back({kcase.name, block.label, bytes, measure(variants, rounds)});
            sink += dst[count / 2];
        }
    }

    const std::size_t n_tables = tables.size();
    std::printf("%d rounds. Times: median per call. Ratios: median over rounds of the ratio of\n"
                "times within one round (lower is faster). B/smp: bytes read -> written per sample.\n\n",
                rounds);

    std::printf("Time per call\n%-15s %-12s %-6s %10s %10s", "kernel", "block", "B/smp", "memcpy in",
                "memcpy out");
    for (const auto* t : tables) std::printf(" %10s", t->name);
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("%-15s %-12s %-6s", row.kernel.c_str(), row.block.c_str(), row.bytes.c_str());
        for (const auto& t : row.times) std::printf(" %10s", format_time(median(t)).c_str());
        std::printf("\n");
    }

    const std::string fastest = tables.back()->name;
    std::printf("\nRatios\n%-15s %-12s | kernel / memcpy of the input bytes |", "kernel", "block");
    std::printf(" %s / memcpy of | vector / scalar\n", fastest.c_str());
    std::printf("%-15s %-12s |", "", "");
    for (const auto* t : tables) std::printf(" %10s", t->name);
    std::printf("%*s| %16s |", static_cast<int>(35 - 11 * n_tables), "", "the output bytes");
    for (std::size_t i = 1; i < n_tables; ++i) std::printf(" %7s", tables[i]->name);
    std::printf("\n");
    for (const auto& row : rows) {
        std::printf("%-15s %-12s |", row.kernel.c_str(), row.block.c_str());
        for (std::size_t i = 0; i < n_tables; ++i)
            std::printf(" %10.2f", median_ratio(row.times[2 + i], row.times[0]));
        std::printf("%*s| %16.2f |", static_cast<int>(35 - 11 * n_tables), "",
                    median_ratio(row.times[1 + n_tables], row.times[1]));
        for (std::size_t i = 1; i < n_tables; ++i)
            std::printf(" %7.2f", median_ratio(row.times[2 + i], row.times[2]));
        std::printf("\n");
    }
    std::printf("\n(checksum %u)\n", sink);
    return 0;
}
