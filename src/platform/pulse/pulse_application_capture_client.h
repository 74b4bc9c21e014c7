// IAudioCaptureClient over the streams of one process tree (ApplicationStreams),
// mixed by the rule of pulse_application_mix.h into 32-bit float packets of at least
// one device period (10 ms), as a loopback capture hands them out. Its packets carry
// no capture time of their own (GetBuffer flags the time it gives as unreliable): the
// timing PipeWire reports for a stream's monitor runs several percent off the frames
// it delivers, and the mix's packets are partly paced by the clock alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "pulse_application_streams.h"
#include "pulse_packet_capture_client.h"

namespace kelvane::platform::pulse {

class PulseApplicationCaptureClient final : public PacketCaptureClient {
public:
    explicit PulseApplicationCaptureClient(std::shared_ptr<ApplicationStreams> streams);

private:
    PulseConnection& connection() const override { return streams_->connection(); }
    // Mixes the next packet if one is due.
    HRESULT gather(const MainloopLock& lock) override;
    Packet waiting_packet() override;
    void drop_packet() override { packet_frames_ = 0; }
    bool failed(const MainloopLock& lock) override { return !streams_->connection().ready(lock); }

    const std::shared_ptr<ApplicationStreams> streams_;
    const std::size_t channels_;
    const std::size_t period_frames_;  // the fewest frames a packet holds
    // All below are guarded by the main loop's lock.
    std::vector<float> packet_;  // the next packet, interleaved
    std::size_t packet_frames_ = 0;
    bool packet_is_silent_ = false;
    // The start the clock counts from, and the frames mixed since then.
    std::optional<ApplicationStreams::Clock::time_point> clock_start_;
    std::uint64_t frames_since_start_ = 0;
};

}  // namespace kelvane::platform::pulse
