// Records both sides of a call: the system side (the default output's mix, a chosen
// device or an application) and a microphone, each by a capture session of its own
// (which reopens its source and reports its failure as any session does), put on one
// timeline by a CallTimeline. Blocks hold the system's channels, then the
// microphone's, at the system's rate; a reader, a writer and the levels get them as a
// single session's.
//
//     kelvane::CallSession call(settings);
//     call.start();                  // throws CaptureFailure when a side cannot open
//     while (call.read(&samples, std::chrono::milliseconds(500))) { ... }
//     call.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "call_timeline.h"
#include "capture_session.h"

namespace kelvane {

struct CallSettings {
    CaptureSource system;
    CaptureSource microphone;
    // Given every block of the timeline, if set.
    std::shared_ptr<CapturedBlockWriter> writer;
    bool keep_blocks = true;
    double max_queue_seconds = 10.0;
    // Of each side, as a session's.
    std::chrono::milliseconds reconnect_timeout{10000};
    std::chrono::milliseconds stall_timeout{5000};
    std::chrono::milliseconds retry_interval{200};
    CallTimelineSettings timeline;
};

class CallSession {
public:
    class Impl;

    explicit CallSession(CallSettings settings);
    // Stops a running call.
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    // Opens and starts both sides; once only. A side that cannot be opened fails the
    // call (CaptureFailure; the microphone's message says it was the microphone).
    void start();
    // Ends both sides; what was captured stays readable. Idempotent.
    void stop();

    // As CaptureSession::read, of the timeline's frames.
    bool read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames = 0);
    bool finished() const;

    // Failed once a side failed (its reason and code; for the microphone, its message
    // says so) or the file could not be written; reconnecting while a side is.
    SessionStatus status() const;
    std::vector<SideGap> gaps() const;
    std::optional<double> start_time() const;
    std::uint64_t frames_dropped() const;
    std::uint64_t frames_captured() const;
    std::int32_t sample_rate() const;  // the system side's; set by start
    std::int32_t channels() const;     // the system's plus the microphone's
    std::int32_t system_channels() const;
    std::int32_t microphone_channels() const;
    std::int32_t microphone_sample_rate() const;
    SessionLevels take_levels();
    // The levels of each side (system, microphone) since the last call.
    std::pair<SessionLevels, SessionLevels> take_side_levels();
    // The system side's, when it records an application.
    std::optional<std::uint32_t> application_streams() const;
    // How much faster the microphone's clock runs than the system's (ppm), as measured.
    double measured_drift_ppm() const;

private:
    bool inherited() const;
    void refuse_if_inherited() const;

    std::unique_ptr<Impl> impl_;
    const unsigned fork_generation_;
};

}  // namespace kelvane
