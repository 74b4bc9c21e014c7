#include "pulse_capture_client.h"

#include <chrono>
#include <cstring>
#include <new>

namespace kelvane::platform::pulse {

namespace {
// The most a packet gathers: one second of 8 channels of 32-bit samples at 192 kHz.
constexpr std::size_t max_packet_bytes = 192000 * 8 * 4;
}  // namespace

PulseCaptureClient::PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

HRESULT PulseCaptureClient::gather(const MainloopLock& lock) {
    pa_stream* stream = stream_->handle(lock);
    // The readable size is (size_t)-1 once the stream or its connection has failed,
    // even while received data remains queued: a dead server fails the very next poll.
    constexpr std::size_t failed = static_cast<std::size_t>(-1);
    // A packet already gathered waits for its reader; it is only checked for failure.
    if (!packet_.empty()) return pa_stream_readable_size(stream) == failed ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    // Nobody else reads the connection while a capture runs: take in what the server
    // has sent so far. The loop's first ask of the readable size is the failure check
    // (every library call costs a check of its own, so a poll asks no more than it needs).
    stream_->connection().dispatch_pending(lock);

    bool only_holes = true;
    try {
        while (packet_.size() < max_packet_bytes) {
            std::size_t readable = pa_stream_readable_size(stream);
            if (readable == failed) return AUDCLNT_E_DEVICE_INVALIDATED;
            if (readable == 0) break;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
            if (bytes == 0) break;
            const std::size_t at = packet_.size();
            packet_.resize(at + bytes);
            if (data) {
                std::memcpy(packet_.data() + at, data, bytes);
                only_holes = false;
            } else {
                std::memset(packet_.data() + at, 0, bytes);
            }
            if (pa_stream_drop(stream) < 0) return AUDCLNT_E_DEVICE_INVALIDATED;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    packet_is_silent_ = only_holes && !packet_.empty();
    return S_OK;
}

HRESULT PulseCaptureClient::GetNextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    *frames = 0;
    MainloopLock lock(stream_->connection());
    if (frames_handed_out_ != 0) {
        *frames = frames_handed_out_;
        return S_OK;
    }
    HRESULT gathered = gather(lock);
    if (FAILED(gathered)) return gathered;
    *frames = static_cast<UINT32>(packet_.size() / stream_->frame_bytes());
    return S_OK;
}

HRESULT PulseCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                      UINT64* performance_counter) {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    MainloopLock lock(stream_->connection());
    if (frames_handed_out_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
    HRESULT gathered = gather(lock);
    if (FAILED(gathered)) return gathered;
    if (packet_.empty()) return AUDCLNT_S_BUFFER_EMPTY;

    *data = packet_.data();
    *frames = static_cast<UINT32>(packet_.size() / stream_->frame_bytes());
    *flags = packet_is_silent_ ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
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
    packet_.clear();  // keeps its capacity for the next packet
    frames_released_ += frames_read;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
