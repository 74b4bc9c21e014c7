// IAudioCaptureClient over the streams of one process tree (ApplicationStreams),
// mixed by the rule of pulse_application_mix.h into 32-bit float packets of at least
// one device period (10 ms), as a loopback capture hands them out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "com_object.h"
#include "pulse_application_streams.h"

namespace kelvane::platform::pulse {

class PulseApplicationCaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    explicit PulseApplicationCaptureClient(std::shared_ptr<ApplicationStreams> streams);

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* performance_counter) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames_read) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    // Takes in what the server has sent and mixes the next packet if one is due; the
    // lock must be held and no packet may be waiting.
    HRESULT gather(const MainloopLock& lock);

    const std::shared_ptr<ApplicationStreams> streams_;
    const std::size_t channels_;
    const std::size_t period_frames_;  // the fewest frames a packet holds
    // All below are guarded by the main loop's lock.
    std::vector<float> packet_;  // the next packet, interleaved
    std::size_t packet_frames_ = 0;
    bool packet_is_silent_ = false;
    // The start the clock counts from, and the frames mixed since then.
    std::optional<ApplicationStreams::Clock::time_point> clock_start_;
    std::uint64_t frames_since_start_ = 0;
    UINT32 frames_handed_out_ = 0;  // frames of the packet GetBuffer returned, until ReleaseBuffer
    UINT64 frames_released_ = 0;    // the device position of the next packet
};

}  // namespace kelvane::platform::pulse
