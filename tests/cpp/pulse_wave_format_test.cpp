// The sound-server backend's mix formats against the engine's sample-format table:
// whatever sample format a sink has, the backend reports a mix format that the
// capture thread reads (and the server converts to it), never one read as silence.
#include <gtest/gtest.h>

#include <string>

#include "pulse/pulse_wave_format.h"
#include "sample_format.h"

namespace {

using namespace kelvane::platform::pulse;

TEST(PulseMixFormat, EverySinkFormatIsReportedAsOneTheEngineReads) {
    // The server's sample formats run from PA_SAMPLE_U8 (0) to PA_SAMPLE_S24_32BE (12).
    for (int value = 0; value <= 12; ++value) {
        SCOPED_TRACE("sink sample format " + std::to_string(value));
        const pa_sample_spec sink{static_cast<pa_sample_format_t>(value), 44100, 6};
        WAVEFORMATEX* format = allocate_wave_format(mix_spec_for_sink(sink));
        ASSERT_NE(format, nullptr);
        const std::string expected = value == PA_SAMPLE_S16LE   ? "pcm16"
                                     : value == PA_SAMPLE_S32LE ? "pcm32"
                                                                : "float32";
        EXPECT_EQ(kelvane::sample_format_of(format).name, expected);
        EXPECT_EQ(format->nSamplesPerSec, 44100u);
        EXPECT_EQ(format->nChannels, 6);
        CoTaskMemFree(format);
    }
}

}  // namespace
