#include "pulse_capture_client.h"

#include <chrono>
#include <new>

namespace kelvane::platform::pulse {

PulseCaptureClient::PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

HRESULT PulseCaptureClient::peek(const MainloopLock& lock, Packet* packet) {
    *packet = Packet{};
    pa_stream* stream = stream_->handle(lock);
    // (size_t)-1 once the stream or its connection has failed, even while received
    // data remains queued: a dead server fails the very next poll.
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (readable == 0) return S_OK;
    if (pa_stream_peek(stream, &packet->data, &packet->bytes) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}

HRESULT PulseCaptureClient::GetNextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    MainloopLock lock(stream_->connection());
    Packet packet;
    HRESULT peeked = peek(lock, &packet);
    *frames = SUCCEEDED(peeked) ? static_cast<UINT32>(packet.bytes / stream_->frame_bytes()) : 0;
    return peeked;
}

HRESULT PulseCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                      UINT64* performance_counter) {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    MainloopLock lock(stream_->connection());
    if (frames_handed_out_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
    Packet packet;
    HRESULT peeked = peek(lock, &packet);
    if (FAILED(peeked)) return peeked;
    if (packet.bytes == 0) return AUDCLNT_S_BUFFER_EMPTY;

    if (packet.data) {
        // Valid until the fragment is dropped: the stream keeps a reference to it.
        *data = static_cast<BYTE*>(const_cast<void*>(packet.data));
    } else {
        try {
            silence_.assign(packet.bytes, 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        *data = silence_.data();
        *flags = AUDCLNT_BUFFERFLAGS_SILENT;
    }
    *frames = static_cast<UINT32>(packet.bytes / stream_->frame_bytes());
    frames_handed_out_ = *frames;
    if (device_position) *device_position = frames_released_;
    if (performance_counter) {
        // 100-ns units of the monotonic clock, standing in for the performance counter.
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        *performance_counter = static_cast<UINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
    }
    return S_OK;
}

HRESULT PulseCaptureClient::ReleaseBuffer(UINT32 frames_read) {
    MainloopLock lock(stream_->connection());
    if (frames_handed_out_ == 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames_read == 0) {  // the packet stays and is returned again
        frames_handed_out_ = 0;
        return S_OK;
    }
    if (frames_read != frames_handed_out_) return AUDCLNT_E_INVALID_SIZE;
    frames_handed_out_ = 0;
    if (pa_stream_drop(stream_->handle(lock)) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
    frames_released_ += frames_read;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
