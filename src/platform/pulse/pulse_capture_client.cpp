#include "pulse_capture_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace kelvane::platform::pulse {

namespace {
// The most a packet gathers: one second of 8 channels of 32-bit samples at 192 kHz.
constexpr std::size_t max_packet_bytes = 192000 * 8 * 4;

// The readable size is (size_t)-1 once the stream or its connection has failed, even
// while received data remains queued: a dead server fails the very next poll.
constexpr std::size_t readable_size_failed = static_cast<std::size_t>(-1);
}  // namespace

PulseCaptureClient::PulseCaptureClient(std::shared_ptr<PulseStream> stream)
    : stream_(std::move(stream)),
      period_bytes_(device_period_frames(stream_->frames_per_second()) * stream_->frame_bytes()),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
              device_periods_per_second) {}

HRESULT PulseCaptureClient::gather(const MainloopLock& lock) {
    // Nobody else reads the connection while a capture runs: take in what the server
    // has sent so far. Every library call pays a check of its own (a system call), so
    // the readable size is asked once: it is the failure check, the threshold, and how
    // much the loop below takes.
    emptied_at_.reset();
    stream_->connection().dispatch_pending(lock);
    const auto now = std::chrono::steady_clock::now();
    if (pa_stream* retiring = stream_->retiring(lock)) {
        // The stream a follow replaced: what it received before it was cut off, then it goes.
        const std::size_t left = pa_stream_readable_size(retiring);
        if (left != readable_size_failed && left >= stream_->frame_bytes()) {
            const std::chrono::microseconds left_time(static_cast<std::int64_t>(left / stream_->frame_bytes()) *
                                                      1000000 / stream_->frames_per_second());
            const HRESULT taken = take(retiring, left, arrival_capture_time(now, left_time, device_latency_.value()));
            stream_->drop_retiring(lock);
            return taken;
        }
        stream_->drop_retiring(lock);
    }
    if (stream_->generation(lock) != generation_) {
        generation_ = stream_->generation(lock);
        device_latency_ = DeviceLatency();  // a new stream, on another device
    }
    pa_stream* stream = stream_->handle(lock);
    const std::size_t readable = pa_stream_readable_size(stream);
    if (readable == readable_size_failed) {
        // A stream whose source went away waits while its follower looks for another.
        return stream_->awaiting_source() ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (readable < period_bytes_) return S_OK;

    // The packet starts at the next frame to read.
    const auto readable_frames = static_cast<std::int64_t>(readable / stream_->frame_bytes());
    const std::chrono::microseconds readable_time(readable_frames * 1000000 / stream_->frames_per_second());
    std::optional<std::chrono::steady_clock::time_point> captured_at;
    if (stream_->capture_timing() == CaptureTiming::arrival) {
        device_latency_.note(pa_stream_get_timing_info(stream));
        captured_at = arrival_capture_time(now, readable_time, device_latency_.value());
    } else {
        captured_at = reported_capture_time(stream, readable_time);
    }
    const HRESULT taken = take(stream, readable, captured_at);
    if (SUCCEEDED(taken) && packet_.size() >= readable) emptied_at_ = std::chrono::steady_clock::now();
    return taken;
}

HRESULT PulseCaptureClient::take(pa_stream* stream, std::size_t readable,
                                 std::optional<std::chrono::steady_clock::time_point> captured_at) {
    packet_captured_at_ = captured_at;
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
    return S_OK;
}

HRESULT PulseCaptureClient::gather_for_query(const MainloopLock& lock) {
    if (emptied_at_ && std::chrono::steady_clock::now() - *emptied_at_ < period_) {
        // The packet just released took everything readable less than a period ago.
        // What may have come since waits for the next query (the next poll), which
        // also notices a failed connection; this one spares the reader a pass over
        // the socket that would almost always find less than a period.
        emptied_at_.reset();
        return S_OK;
    }
    return gather(lock);
}

PacketCaptureClient::Packet PulseCaptureClient::waiting_packet() {
    return {packet_.data(), static_cast<UINT32>(packet_.size() / stream_->frame_bytes()), packet_is_silent_,
            packet_captured_at_};
}

bool PulseCaptureClient::failed(const MainloopLock& lock) {
    return pa_stream_readable_size(stream_->handle(lock)) == readable_size_failed && !stream_->awaiting_source();
}

}  // namespace kelvane::platform::pulse
