// The engine's capture thread, as the backend's tests drive a capture client: polls
// and drains every ready packet, checking packet by packet what the engine relies on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "audio_recorder_impl.h"

namespace kelvane::test {

// One device period (10 ms) of `format`, in whole frames rounded up: the fewest a
// packet holds, as Core Audio's loopback packets are a period long.
inline UINT32 device_period_frames(const WAVEFORMATEX& format) { return (format.nSamplesPerSec + 99) / 100; }

// What GetBuffer told of one packet.
struct PacketTiming {
    UINT64 position;     // the device position
    DWORD flags;
    double captured_at;  // its first frame's time, steady-clock seconds
    double read_at;      // when GetBuffer was called, steady-clock seconds
};

// The engine's capture thread: polls every 5 ms (or `poll_interval`) and drains every
// ready packet, until told to finish or a call fails. Also checks, packet by packet,
// what the engine relies on: GetNextPacketSize announces the frames GetBuffer then
// returns, the device position counts the frames already released, and no packet is
// shorter than a device period.
class CaptureLoop {
public:
    CaptureLoop(IAudioCaptureClient* capture, const WAVEFORMATEX& format,
                std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(kelvane::capture_poll_interval_ms))
        : capture_(capture),
          frame_bytes_(format.nBlockAlign),
          period_frames_(device_period_frames(format)),
          poll_interval_(poll_interval),
          started_(std::chrono::steady_clock::now()),
          thread_([this] { run(); }) {}
    ~CaptureLoop() { finish(); }

    void finish() {
        finishing_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t frames() const { return frames_.load(); }
    long polls() const { return polls_.load(); }
    bool failed() const { return failed_.load(); }

    // Read after finish().
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    HRESULT failure() const { return failure_; }
    const char* failed_call() const { return failed_call_; }
    std::chrono::steady_clock::time_point failed_at() const { return failed_at_; }
    long polls_at_failure() const { return polls_at_failure_; }
    std::optional<std::chrono::steady_clock::duration> first_packet_after_start() const { return first_packet_; }
    std::uint64_t silent_frames() const { return silent_frames_; }
    long announced_size_mismatches() const { return announced_size_mismatches_; }
    long position_mismatches() const { return position_mismatches_; }
    long packets() const { return packets_; }
    long short_packets() const { return short_packets_; }
    const std::vector<PacketTiming>& packet_timings() const { return packet_timings_; }

private:
    static double seconds_of(std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at.time_since_epoch()).count();
    }

    void run() {
        while (!finishing_) {
            UINT32 announced = 0;
            ++polls_;
            if (!check(capture_->GetNextPacketSize(&announced), "GetNextPacketSize")) return;
            while (announced != 0) {
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                UINT64 position = 0;
                UINT64 counter = 0;
                const double read_at = seconds_of(std::chrono::steady_clock::now());
                if (!check(capture_->GetBuffer(&data, &frames, &flags, &position, &counter), "GetBuffer")) return;
                packet_timings_.push_back({position, flags, static_cast<double>(counter) / 1e7, read_at});
                if (frames != announced) ++announced_size_mismatches_;
                if (position != frames_.load()) ++position_mismatches_;
                ++packets_;
                if (frames < period_frames_) ++short_packets_;
                if (!first_packet_) first_packet_ = std::chrono::steady_clock::now() - started_;
                std::size_t size = frames * frame_bytes_;
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                    bytes_.insert(bytes_.end(), size, 0);
                    silent_frames_ += frames;
                } else {
                    bytes_.insert(bytes_.end(), data, data + size);
                }
                if (!check(capture_->ReleaseBuffer(frames), "ReleaseBuffer")) return;
                frames_ += frames;
                if (!check(capture_->GetNextPacketSize(&announced), "GetNextPacketSize")) return;
            }
            std::this_thread::sleep_for(poll_interval_);
        }
    }

    bool check(HRESULT result, const char* call) {
        if (SUCCEEDED(result)) return true;
        failure_ = result;
        failed_call_ = call;
        failed_at_ = std::chrono::steady_clock::now();
        polls_at_failure_ = polls_.load();
        failed_ = true;
        return false;
    }

    IAudioCaptureClient* capture_;
    std::size_t frame_bytes_;
    UINT32 period_frames_;
    std::chrono::steady_clock::duration poll_interval_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> finishing_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<long> polls_{0};
    std::atomic<bool> failed_{false};
    std::vector<std::uint8_t> bytes_;
    HRESULT failure_ = S_OK;
    const char* failed_call_ = "";
    std::chrono::steady_clock::time_point failed_at_;
    long polls_at_failure_ = 0;
    std::optional<std::chrono::steady_clock::duration> first_packet_;
    std::uint64_t silent_frames_ = 0;
    long announced_size_mismatches_ = 0;
    long position_mismatches_ = 0;
    long packets_ = 0;
    long short_packets_ = 0;
    std::vector<PacketTiming> packet_timings_;
    std::thread thread_;  // last: starts once everything above is constructed
};

}  // namespace kelvane::test
