#include "sample_format.h"

#include <algorithm>
#include <cstring>

#include "sample_conversion.h"

namespace kelvane {

namespace {

enum class Encoding {
    integer,   // plain PCM
    floating,  // IEEE float
    other,     // a tag (or sub-format) this table does not list
};

struct Row {
    Encoding encoding;
    WORD bits;
    // Also chosen for a tag the table does not list: a 32-bit sample of an unknown
    // encoding is read as a float, a 16-bit one as an integer.
    bool for_other_tags;
    SampleFormat format;
};

const Row rows[] = {
    {Encoding::floating, 32, true, {"float32", conversion::copy_float}},
    {Encoding::floating, 64, false, {"float64", conversion::float64_to_float}},
    {Encoding::integer, 8, false, {"pcm8", conversion::pcm8_to_float}},
    {Encoding::integer, 16, true, {"pcm16", conversion::pcm16_to_float}},
    {Encoding::integer, 24, false, {"pcm24", conversion::pcm24_to_float}},
    {Encoding::integer, 32, false, {"pcm32", conversion::pcm32_to_float}},
};

void read_as_silence(const std::uint8_t*, float* out, std::size_t count) { std::fill(out, out + count, 0.0f); }

const SampleFormat unreadable{"unreadable", read_as_silence};

Encoding encoding_of_tag(WORD tag) {
    if (tag == WAVE_FORMAT_PCM) return Encoding::integer;
    if (tag == WAVE_FORMAT_IEEE_FLOAT) return Encoding::floating;
    return Encoding::other;
}

Encoding encoding_of(const WAVEFORMATEX* mix_format) {
    if (mix_format->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return encoding_of_tag(mix_format->wFormatTag);
    // A 32-bit extensible format is read as floats whatever its sub-format (what
    // shared-mode devices mix in), and so is one whose header is too short to carry
    // a sub-format.
    if (mix_format->wBitsPerSample == 32 ||
        mix_format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return Encoding::floating;
    }
    GUID sub_format;
    std::memcpy(&sub_format, reinterpret_cast<const BYTE*>(mix_format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof sub_format);
    // Sub-formats of plain wave tags are the tag followed by this fixed tail.
    static const BYTE base_tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const bool is_plain_tag = sub_format.Data2 == 0x0000 && sub_format.Data3 == 0x0010 &&
                              std::memcmp(sub_format.Data4, base_tail, sizeof base_tail) == 0;
    return is_plain_tag && sub_format.Data1 <= 0xFFFF ? encoding_of_tag(static_cast<WORD>(sub_format.Data1))
                                                       : Encoding::other;
}

}  // namespace

const SampleFormat& sample_format_of(const WAVEFORMATEX* mix_format) {
    const Encoding encoding = encoding_of(mix_format);
    for (const Row& row : rows) {
        if (row.bits != mix_format->wBitsPerSample) continue;
        if (row.encoding == encoding || (encoding == Encoding::other && row.for_other_tags)) return row.format;
    }
    return unreadable;
}

}  // namespace kelvane
