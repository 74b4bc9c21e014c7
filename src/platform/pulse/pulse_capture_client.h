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

#include "pulse_packet_capture_client.h"
#include "pulse_stream.h"

namespace kelvane::platform::pulse {

class PulseCaptureClient final : public PacketCaptureClient {
public:
    explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream);

private:
    PulseConnection& connection() const override { return stream_->connection(); }
    // Moves everything readable into packet_ once at least a device period is; what
    // is left of a stream that a follow replaced comes first, as a packet of its own.
    HRESULT gather(const MainloopLock& lock) override;
    // Moves `readable` bytes of `stream` into packet_, captured from `captured_at` on.
    HRESULT take(pa_stream* stream, std::size_t readable,
                 std::optional<std::chrono::steady_clock::time_point> captured_at);
    HRESULT gather_for_query(const MainloopLock& lock) override;
    Packet waiting_packet() override;
    void drop_packet() override { packet_.clear(); }  // keeps its capacity for the next packet
    bool failed(const MainloopLock& lock) override;

    const std::shared_ptr<PulseStream> stream_;
    const std::size_t period_bytes_;  // the fewest bytes a packet holds
    const std::chrono::steady_clock::duration period_;
    // All below are guarded by the main loop's lock.
    std::vector<BYTE> packet_;       // the next packet; holes in the stream are zeros
    bool packet_is_silent_ = false;  // the whole packet is made of holes
    std::optional<std::chrono::steady_clock::time_point> packet_captured_at_;  // its first frame's
    DeviceLatency device_latency_;  // of the stream of generation_
    std::uint64_t generation_ = 0;
    // When the packet being read, or released last, emptied the receive queue (it was
    // not cut short); unset once a query has looked past it.
    std::optional<std::chrono::steady_clock::time_point> emptied_at_;
};

}  // namespace kelvane::platform::pulse
