#include "pulse_packet_capture_client.h"

#include <algorithm>
#include <chrono>

namespace kelvane::platform::pulse {

std::size_t device_period_frames(std::uint32_t frames_per_second) {
    return std::max<std::size_t>((frames_per_second + device_periods_per_second - 1) / device_periods_per_second, 1);
}

HRESULT PacketCaptureClient::GetNextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    *frames = 0;
    MainloopLock lock(connection());
    if (frames_handed_out_ != 0) {
        *frames = frames_handed_out_;
        return S_OK;
    }
    if (waiting_packet().frames == 0) {
        HRESULT gathered = gather_for_query(lock);
        if (FAILED(gathered)) return gathered;
    } else if (failed(lock)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;  // a packet given back unread waits for its reader
    }
    *frames = waiting_packet().frames;
    return S_OK;
}

HRESULT PacketCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                       UINT64* performance_counter) {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    MainloopLock lock(connection());
    if (frames_handed_out_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
    // A packet announced by GetNextPacketSize is handed out as it is: that query has
    // just looked at the connection.
    if (waiting_packet().frames == 0) {
        HRESULT gathered = gather(lock);
        if (FAILED(gathered)) return gathered;
    }
    const Packet packet = waiting_packet();
    if (packet.frames == 0) return AUDCLNT_S_BUFFER_EMPTY;

    *data = packet.data;
    *frames = packet.frames;
    *flags = packet.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    // Without the source's timing, now stands in, flagged as unreliable.
    if (!packet.first_frame_at) *flags |= AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
    frames_handed_out_ = *frames;
    if (device_position) *device_position = frames_released_;
    if (performance_counter) {
        // 100-ns units of the monotonic clock, standing in for the performance counter.
        const auto at = packet.first_frame_at.value_or(std::chrono::steady_clock::now()).time_since_epoch();
        *performance_counter = static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count() / 100);
    }
    return S_OK;
}

HRESULT PacketCaptureClient::ReleaseBuffer(UINT32 frames_read) {
    MainloopLock lock(connection());
    if (frames_handed_out_ == 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames_read == 0) {  // the packet stays and is returned again
        frames_handed_out_ = 0;
        return S_OK;
    }
    if (frames_read != frames_handed_out_) return AUDCLNT_E_INVALID_SIZE;
    frames_handed_out_ = 0;
    drop_packet();
    frames_released_ += frames_read;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
