// IAudioCaptureClient over a monitor recording. The server hands its receive queue
// out in fragments that are often much shorter than a millisecond. As a Core Audio
// loopback stream hands out one device period (10 ms) at a time, a packet is reported
// only once at least that much is readable, and then holds everything readable: the
// reader pays its per-packet costs (conversion, a callback) about once per period,
// and the polls in between cost one look at the queue.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "com_object.h"
#include "pulse_stream.h"

namespace kelvane::platform::pulse {

class PulseCaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream);

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* performance_counter) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames_read) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    // Takes in what the server has sent and, when at least a device period is
    // readable, moves all of it into packet_; the lock must be held and no packet
    // may be waiting.
    HRESULT gather(const MainloopLock& lock);

    const std::shared_ptr<PulseStream> stream_;
    const std::size_t period_bytes_;  // the fewest bytes a packet holds
    const std::chrono::steady_clock::duration period_;
    // All below are guarded by the main loop's lock.
    std::vector<BYTE> packet_;       // the next packet; holes in the stream are zeros
    bool packet_is_silent_ = false;  // the whole packet is made of holes
    // When the packet being read, or released last, emptied the receive queue (it was
    // not cut short); unset once a query has looked past it.
    std::optional<std::chrono::steady_clock::time_point> emptied_at_;
    UINT32 frames_handed_out_ = 0;   // frames of the packet GetBuffer returned, until ReleaseBuffer
    UINT64 frames_released_ = 0;     // the device position of the next packet
};

}  // namespace kelvane::platform::pulse
