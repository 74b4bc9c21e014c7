// IAudioCaptureClient over a monitor recording. The server hands its receive queue
// out in fragments that are often much shorter than a millisecond; a packet gathers
// every fragment that is ready when the size of the next packet is asked for, so the
// reader pays its per-packet costs once per poll instead of once per fragment.
#pragma once

#include <memory>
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
    // Moves every fragment that is ready into packet_, unless a packet is already
    // waiting; the lock must be held.
    HRESULT gather(const MainloopLock& lock);

    const std::shared_ptr<PulseStream> stream_;
    // All below are guarded by the main loop's lock.
    std::vector<BYTE> packet_;       // the next packet; holes in the stream are zeros
    bool packet_is_silent_ = false;  // the whole packet is made of holes
    UINT32 frames_handed_out_ = 0;   // frames of the packet GetBuffer returned, until ReleaseBuffer
    UINT64 frames_released_ = 0;     // the device position of the next packet
};

}  // namespace kelvane::platform::pulse
