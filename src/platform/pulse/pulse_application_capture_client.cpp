/*
 * Turns the recorded streams of a process tree into packets. Each gather receives new data, works
 * out how many frames the clock says are due, and lets mix_application_packet fill the packet that
 * waiting_packet then exposes. The count of frames mixed since the start ties successive calls
 * together.
 */
#include "pulse_application_capture_client.h"

#include <new>

#include "pulse_application_mix.h"

namespace kelvane::platform::pulse {

namespace {

// A stream that does not lead keeps at most this much queued.
constexpr std::uint32_t most_queued_seconds = 2;

}  // namespace

PulseApplicationCaptureClient::PulseApplicationCaptureClient(std::shared_ptr<ApplicationStreams> streams)
    : streams_(std::move(streams)),
      channels_(streams_->channels()),
      period_frames_(device_period_frames(streams_->frames_per_second())) {}

HRESULT PulseApplicationCaptureClient::gather(const MainloopLock& lock) {
    HRESULT received = streams_->receive(lock);
    if (FAILED(received)) return received;
    const std::optional<ApplicationStreams::Clock::time_point> started = streams_->started_at(lock);
    if (!started) return S_OK;  // stopped: nothing is recorded
    // True on the first call and after a restart, so frames of an earlier run do not count against
    // the new clock.
    if (started != clock_start_) {
        clock_start_ = started;
        frames_since_start_ = 0;
    }
    const auto now = ApplicationStreams::Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *started).count();
    const auto clock_frames = static_cast<std::uint64_t>(elapsed) * streams_->frames_per_second() / 1000000u;
    // At 48000 Hz, 25 ms make 1200 frames; with 960 mixed, 240 are due. The comparison keeps the
    // unsigned subtraction from wrapping when mixing is ahead.
    const std::size_t clock_due =
        clock_frames > frames_since_start_ ? static_cast<std::size_t>(clock_frames - frames_since_start_) : 0;
    const MixLimits limits{channels_, period_frames_, streams_->frames_per_second(),
                           std::size_t{most_queued_seconds} * streams_->frames_per_second()};
    try {
        packet_frames_ =
            mix_application_packet(streams_->inputs(lock), clock_due, limits, now, &packet_, &packet_is_silent_);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    frames_since_start_ += packet_frames_;
    return S_OK;
}

PacketCaptureClient::Packet PulseApplicationCaptureClient::waiting_packet() {
    return {reinterpret_cast<BYTE*>(packet_.data()), static_cast<UINT32>(packet_frames_), packet_is_silent_,
            std::nullopt};  // no capture time: see the header
}

}  // namespace kelvane::platform::pulse
