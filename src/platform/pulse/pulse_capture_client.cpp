#include "pulse_capture_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace kelvane::platform::pulse {

namespace {
// The most a packet gathers: one second of 8 channels of 32-bit samples at 192 kHz.
constexpr std::size_t max_packet_bytes = 192000 * 8 * 4;

// Core Audio's default device period, 10 ms.
constexpr std::uint32_t device_periods_per_second = 100;

// The readable size is (size_t)-1 once the stream or its connection has failed, even
// while received data remains queued: a dead server fails the very next poll.
constexpr std::size_t readable_size_failed = static_cast<std::size_t>(-1);

// One device period at the stream's rate, in whole frames (rounded up).
std::size_t device_period_bytes(std::uint32_t frames_per_second, std::size_t frame_bytes) {
    const std::uint32_t frames = (frames_per_second + device_periods_per_second - 1) / device_periods_per_second;
    return std::max<std::size_t>(frames, 1) * frame_bytes;
}
}  // namespace

PulseCaptureClient::PulseCaptureClient(std::shared_ptr<PulseStream> stream)
    : stream_(std::move(stream)),
      period_bytes_(device_period_bytes(stream_->frames_per_second(), stream_->frame_bytes())),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
              device_periods_per_second) {}

HRESULT PulseCaptureClient::gather(const MainloopLock& lock) {
    pa_stream* stream = stream_->handle(lock);
    // Nobody else reads the connection while a capture runs: take in what the server
    // has sent so far. Every library call pays a check of its own (a system call), so
    // the readable size is asked once: it is the failure check, the threshold, and how
    // much the loop below takes.
    emptied_at_.reset();
    stream_->connection().dispatch_pending(lock);
    const std::size_t readable = pa_stream_readable_size(stream);
    if (readable == readable_size_failed) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (readable < period_bytes_) return S_OK;

    const std::size_t wanted = std::min(readable, max_packet_bytes);
    bool only_holes = true;
    try {
        packet_.reserve(wanted);
        while (packet_.size() < wanted) {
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
    if (packet_.size() >= readable) emptied_at_ = std::chrono::steady_clock::now();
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
    if (!packet_.empty()) {
        // A packet given back unread (ReleaseBuffer of 0 frames) waits for its reader.
        if (pa_stream_readable_size(stream_->handle(lock)) == readable_size_failed) return AUDCLNT_E_DEVICE_INVALIDATED;
    } else if (emptied_at_ && std::chrono::steady_clock::now() - *emptied_at_ < period_) {
        // The packet just released took everything readable less than a period ago.
        // What may have come since waits for the next query (the next poll), which
        // also notices a failed connection; this one spares the reader a pass over
        // the socket that would almost always find less than a period.
        emptied_at_.reset();
        return S_OK;
    } else {
        HRESULT gathered = gather(lock);
        if (FAILED(gathered)) return gathered;
    }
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
    // A packet announced by GetNextPacketSize is handed out as it is: that query has
    // just looked at the connection.
    if (packet_.empty()) {
        HRESULT gathered = gather(lock);
        if (FAILED(gathered)) return gathered;
        if (packet_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    }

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
