// Translation between the server's sample formats (pa_sample_spec) and WAVEFORMATEX.
#pragma once

#include "pulse_api.h"

#include "audio_platform.h"

namespace kelvane::platform::pulse {

// The format a stream on a sink with `sink_spec` is asked for: the sink's own when a
// plain WAVEFORMATEX describes it (float32, s16, s32 little-endian), otherwise 32-bit
// float at the sink's rate and channel count, which the server converts to.
pa_sample_spec mix_spec_for_sink(const pa_sample_spec& sink_spec);

// A WAVEFORMATEX for `spec` (one of the formats mix_spec_for_sink returns), from
// CoTaskMemAlloc; nullptr when out of memory.
WAVEFORMATEX* allocate_wave_format(const pa_sample_spec& spec);

// The pa_sample_spec a WAVEFORMATEX describes; false when it is not one of the
// formats mix_spec_for_sink can return or its fields disagree with each other.
bool sample_spec_from_wave_format(const WAVEFORMATEX& format, pa_sample_spec* spec);

}  // namespace kelvane::platform::pulse
