// IAudioCaptureClient over a monitor recording: each packet is one fragment of the
// stream's receive queue, read in place and dropped on ReleaseBuffer.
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
    struct Packet {
        const void* data = nullptr;  // null for a hole (no data received there)
        std::size_t bytes = 0;       // 0 when nothing is ready
    };
    // The packet at the read position, left in the queue; the lock must be held.
    HRESULT peek(const MainloopLock& lock, Packet* packet);

    const std::shared_ptr<PulseStream> stream_;
    // All below are guarded by the main loop's lock.
    UINT32 frames_handed_out_ = 0;   // frames of the packet GetBuffer returned, until ReleaseBuffer
    UINT64 frames_released_ = 0;     // the device position of the next packet
    std::vector<BYTE> silence_;      // what GetBuffer points at for a hole
};

}  // namespace kelvane::platform::pulse
