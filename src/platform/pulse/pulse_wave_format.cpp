/*
 * Maps sample formats both ways through one table, so a spec that mix_spec_for_sink returns finds
 * its tag and bit width in allocate_wave_format, and sample_spec_from_wave_format can turn the
 * result back into the same spec. A format without a row ends in the float32 fallback, a null
 * pointer or false, depending on the function.
 */
#include "pulse_wave_format.h"

namespace kelvane::platform::pulse {

namespace {

struct FormatPairing {
    pa_sample_format_t sample_format;
    WORD tag;
    WORD bits;
};

// The sink formats a stream asks for as they are; the engine's sample-format table
// reads each of them (tests/cpp/pulse_wave_format_test.cpp holds the two together).
constexpr FormatPairing format_pairings[] = {
    {PA_SAMPLE_FLOAT32LE, WAVE_FORMAT_IEEE_FLOAT, 32},
    {PA_SAMPLE_S16LE, WAVE_FORMAT_PCM, 16},
    {PA_SAMPLE_S32LE, WAVE_FORMAT_PCM, 32},
};

const FormatPairing* pairing_for(pa_sample_format_t sample_format) {
    for (const FormatPairing& pairing : format_pairings) {
        if (pairing.sample_format == sample_format) return &pairing;
    }
    return nullptr;
}

}  // namespace

pa_sample_spec mix_spec_for_sink(const pa_sample_spec& sink_spec) {
    pa_sample_spec spec = sink_spec;
    // Only the sample format changes: a 24-bit stereo sink at 48000 Hz gives float32 stereo at
    // 48000 Hz.
    if (!pairing_for(spec.format)) spec.format = PA_SAMPLE_FLOAT32LE;
    return spec;
}

WAVEFORMATEX* allocate_wave_format(const pa_sample_spec& spec) {
    const FormatPairing* pairing = pairing_for(spec.format);
    if (!pairing) return nullptr;
    auto* format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!format) return nullptr;
    format->wFormatTag = pairing->tag;
    format->nChannels = spec.channels;
    format->nSamplesPerSec = spec.rate;
    format->wBitsPerSample = pairing->bits;
    // Bytes in one frame: stereo s16 gives 2 * 16 / 8 = 4, hence 192000 bytes per second at 48000
    // Hz.
    format->nBlockAlign = static_cast<WORD>(spec.channels * pairing->bits / 8);
    format->nAvgBytesPerSec = spec.rate * format->nBlockAlign;
    format->cbSize = 0;
    return format;
}

bool sample_spec_from_wave_format(const WAVEFORMATEX& format, pa_sample_spec* spec) {
    for (const FormatPairing& pairing : format_pairings) {
        if (pairing.tag != format.wFormatTag || pairing.bits != format.wBitsPerSample) continue;
        // The cast keeps eight bits, so 258 channels would become 2; the next test therefore
        // checks the original nChannels as well as the candidate.
        pa_sample_spec candidate{pairing.sample_format, format.nSamplesPerSec, static_cast<uint8_t>(format.nChannels)};
        if (format.nChannels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&candidate)) return false;
        if (format.nBlockAlign != pa_frame_size(&candidate)) return false;
        *spec = candidate;
        return true;
    }
    return false;
}

}  // namespace kelvane::platform::pulse
