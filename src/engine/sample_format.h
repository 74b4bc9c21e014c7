// The device sample formats the recorder reads: one table from a mix format's
// encoding (its tag, or an extensible format's sub-format) and sample width to the
// conversion that turns a packet of such samples into floats. Start resolves the
// device's format once per recording; the capture thread then calls the resolved
// conversion for every packet. A new device format is one row here and its kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio_platform.h"

namespace kelvane {

// Converts `count` samples of packet data (little-endian, no alignment assumed) into
// floats.
using PacketConversion = void (*)(const std::uint8_t* in, float* out, std::size_t count);

// How the capture thread reads the samples of one device format.
struct SampleFormat {
    const char* name;  // "float32", "pcm16", ...; "unreadable" when no row fits
    // Never null: a format that cannot be read gives zeros, so the recording keeps
    // its timing.
    PacketConversion to_float;
};

// The way to read the samples of `mix_format`, the whole block the device reported
// (an extensible format's sub-format is read from its extension).
const SampleFormat& sample_format_of(const WAVEFORMATEX* mix_format);

}  // namespace kelvane
