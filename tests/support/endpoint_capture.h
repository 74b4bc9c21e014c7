// Recording an endpoint as the engine does, and the checks of what came back, for the
// tests against a private sound server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "audio_platform.h"
#include "com_ref.h"
#include "test_signal.h"

namespace kelvane::test {

// GetMixFormat's answer, freed.
inline WAVEFORMATEX mix_format(IAudioClient* client) {
    WAVEFORMATEX* allocated = nullptr;
    WAVEFORMATEX copy{};
    EXPECT_EQ(S_OK, client->GetMixFormat(&allocated));
    if (allocated) {
        copy = *allocated;
        CoTaskMemFree(allocated);
    }
    return copy;
}

// An endpoint's audio client initialized in its mix format, and its capture client.
struct CaptureStream {
    ComRef<IAudioClient> client;
    ComRef<IAudioCaptureClient> capture;
    WAVEFORMATEX format{};
};

// Activate, GetMixFormat, Initialize with `stream_flags` and a buffer of one second,
// GetService: up to, not including, Start.
inline void open_capture(IMMDevice* device, DWORD stream_flags, CaptureStream* stream) {
    ASSERT_EQ(S_OK, device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, stream->client.put_void()));
    stream->format = mix_format(stream->client.get());
    ASSERT_EQ(S_OK, stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags,
                                               kelvane::platform::reference_time_per_second, 0, &stream->format,
                                               nullptr));
    ASSERT_EQ(S_OK, stream->client->GetService(IID_IAudioCaptureClient, stream->capture.put_void()));
}

// Where `signal`'s pattern starts in `captured`, which must hold it bit for bit.
inline std::optional<std::size_t> exact_pattern(const WAVEFORMATEX& format, const std::vector<std::uint8_t>& captured,
                                                 const TestSignal& signal) {
    std::optional<std::size_t> found =
        find_pattern(format, captured, &signal.bytes[signal.pattern_offset], signal.pattern_size, 0);
    if (found) {
        EXPECT_EQ(0, std::memcmp(&captured[*found * format.nBlockAlign], &signal.bytes[signal.pattern_offset],
                                 signal.pattern_size));
    }
    return found;
}

}  // namespace kelvane::test
