#include "pulse_application_capture_client.h"

#include <algorithm>
#include <new>

#include "pulse_application_mix.h"

namespace kelvane::platform::pulse {

namespace {

// Core Audio's default device period, 10 ms.
constexpr std::uint32_t device_periods_per_second = 100;

// A stream that does not lead keeps at most this much queued.
constexpr std::uint32_t most_queued_seconds = 2;

}  // namespace

PulseApplicationCaptureClient::PulseApplicationCaptureClient(std::shared_ptr<ApplicationStreams> streams)
    : streams_(std::move(streams)),
      channels_(streams_->channels()),
      period_frames_(std::max<std::size_t>(
          (streams_->frames_per_second() + device_periods_per_second - 1) / device_periods_per_second, 1)) {}

HRESULT PulseApplicationCaptureClient::gather(const MainloopLock& lock) {
    HRESULT received = streams_->receive(lock);
    if (FAILED(received)) return received;
    const std::optional<ApplicationStreams::Clock::time_point> started = streams_->started_at(lock);
    if (!started) return S_OK;  // stopped: nothing is recorded
    if (started != clock_start_) {
        clock_start_ = started;
        frames_since_start_ = 0;
    }
    const auto now = ApplicationStreams::Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *started).count();
    const auto clock_frames = static_cast<std::uint64_t>(elapsed) * streams_->frames_per_second() / 1000000u;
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

HRESULT PulseApplicationCaptureClient::GetNextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    *frames = 0;
    MainloopLock lock(streams_->connection());
    if (frames_handed_out_ != 0) {
        *frames = frames_handed_out_;
        return S_OK;
    }
    if (packet_frames_ == 0) {
        HRESULT gathered = gather(lock);
        if (FAILED(gathered)) return gathered;
    } else if (!streams_->connection().ready(lock)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;  // a packet given back unread waits, but not past a failure
    }
    *frames = static_cast<UINT32>(packet_frames_);
    return S_OK;
}

HRESULT PulseApplicationCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                                 UINT64* performance_counter) {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    MainloopLock lock(streams_->connection());
    if (frames_handed_out_ != 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (packet_frames_ == 0) {
        HRESULT gathered = gather(lock);
        if (FAILED(gathered)) return gathered;
        if (packet_frames_ == 0) return AUDCLNT_S_BUFFER_EMPTY;
    }
    *data = reinterpret_cast<BYTE*>(packet_.data());
    *frames = static_cast<UINT32>(packet_frames_);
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

HRESULT PulseApplicationCaptureClient::ReleaseBuffer(UINT32 frames_read) {
    MainloopLock lock(streams_->connection());
    if (frames_handed_out_ == 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames_read == 0) {  // the packet stays and is returned again
        frames_handed_out_ = 0;
        return S_OK;
    }
    if (frames_read != frames_handed_out_) return AUDCLNT_E_INVALID_SIZE;
    frames_handed_out_ = 0;
    packet_frames_ = 0;
    frames_released_ += frames_read;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
