// The packet hand-out every sound-server capture client shares: GetNextPacketSize,
// GetBuffer and ReleaseBuffer over one waiting packet, which a subclass prepares from
// its source (a monitor stream, the mix of one application's streams). A packet holds
// at least one device period (10 ms), as a Core Audio loopback stream hands them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "com_object.h"
#include "pulse_connection.h"

namespace kelvane::platform::pulse {

// Core Audio's default device period, 10 ms.
constexpr std::uint32_t device_periods_per_second = 100;

// One device period at `frames_per_second`, in whole frames (rounded up, at least one).
std::size_t device_period_frames(std::uint32_t frames_per_second);

class PacketCaptureClient : public ComObject<IAudioCaptureClient> {
public:
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* performance_counter) final;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames_read) final;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) final;

protected:
    // The waiting packet as the subclass keeps it; no packet waits while frames is 0.
    struct Packet {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        bool silent = false;  // made of holes or silence only
        // When its first frame was captured; unset when the source cannot tell.
        std::optional<std::chrono::steady_clock::time_point> first_frame_at;
    };

    PacketCaptureClient() = default;

    virtual PulseConnection& connection() const = 0;
    // Takes in what the server has sent and prepares the next packet if one is due.
    // Called with the lock held and no packet waiting.
    virtual HRESULT gather(const MainloopLock& lock) = 0;
    // As gather, for a packet query; a source may answer it without looking.
    virtual HRESULT gather_for_query(const MainloopLock& lock) { return gather(lock); }
    virtual Packet waiting_packet() = 0;
    // The waiting packet has been read.
    virtual void drop_packet() = 0;
    // Whether the source has failed: a packet given back unread waits, but not past a failure.
    virtual bool failed(const MainloopLock& lock) = 0;

private:
    // Both guarded by the main loop's lock.
    UINT32 frames_handed_out_ = 0;  // frames of the packet GetBuffer returned, until ReleaseBuffer
    UINT64 frames_released_ = 0;    // the device position of the next packet
};

}  // namespace kelvane::platform::pulse
