// The capture session: records one source (CaptureSource) on a capture thread of its
// own that sleeps until the platform signals data, keeps the captured blocks as float
// samples in the device's channels for a reader, knows how it ended and why, reopens
// a source that went away and came back, and keeps the timeline true by filling the
// time it lost with silence.
//
//     kelvane::CaptureSession session(settings);
//     session.start();                      // throws CaptureFailure when it cannot open
//     std::vector<float> samples;
//     while (session.read(&samples, std::chrono::milliseconds(500))) { ... }
//     session.stop();
//     session.status();                     // how it ended
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_platform.h"
#include "audio_recorder.h"

namespace kelvane {

// Receives, on the capture thread and in order, every block the session captures
// (the gaps' silence included): where a file that the session writes itself (the
// device-format WAV) is fed from. What it throws fails the session ("file-failed").
class CapturedBlockWriter {
public:
    virtual ~CapturedBlockWriter() = default;
    // Before the first block, in the session's format.
    virtual void begin(std::int32_t sample_rate, std::int32_t channels) = 0;
    // `frames` frames of interleaved samples.
    virtual void append(const float* samples, std::size_t frames) = 0;
    // After the last block, once the session has ended (stopped or failed, also by
    // a failure of this writer's): the file is made whole up to there.
    virtual void finish() = 0;
};

// Receives, on the capture thread and in order, every block the source delivered
// (not the gaps' silence) with the time its first frame was captured: how a session
// that records more than one source (both sides of a call) puts them on one timeline.
class TimedBlockReceiver {
public:
    virtual ~TimedBlockReceiver() = default;
    // `frames` frames of interleaved samples in the session's format, the first
    // captured at `first_frame_time` (seconds of the steady clock). `follows_gap`: the
    // source was lost and reopened before this block, so time is missing before it.
    virtual void receive(const float* samples, std::size_t frames, double first_frame_time, bool follows_gap) = 0;
    // Once, after the last block: the session has ended (stopped or failed).
    virtual void end() = 0;
};

struct SessionSettings {
    CaptureSource source;
    // Given every captured block as well as the reader, if set.
    std::shared_ptr<CapturedBlockWriter> writer;
    // Given every delivered block with its capture time, if set.
    std::shared_ptr<TimedBlockReceiver> receiver;
    // Whether captured blocks are kept for a reader; a session that only writes its
    // file and shows its levels keeps none.
    bool keep_blocks = true;
    // The most the reader's buffer holds (infinity: no bound); the oldest blocks go
    // first (and are counted).
    double max_queue_seconds = 10.0;
    // How long a lost source (the server, the device) may take to come back.
    std::chrono::milliseconds reconnect_timeout{10000};
    // A source that delivers nothing this long counts as lost ("stalled"). Longer than
    // a server may pause and then deliver what it held back.
    std::chrono::milliseconds stall_timeout{5000};
    // The pause between two attempts to reopen a lost source.
    std::chrono::milliseconds retry_interval{200};
    // Whether a source of the default device is reopened when the platform tells of a
    // new default (where the platform itself leaves the capture on the old device).
    bool reopen_on_default_change = platform::capture_stays_on_its_device;
    // How often the source's stream should hand its recording over, where the
    // platform lets a shared stream ask (zero: the platform's own choice). Longer means
    // fewer wakeups of the capture thread and as much more latency.
    std::chrono::milliseconds delivery_period{0};
};

enum class SessionState {
    idle,          // not started yet
    running,
    reconnecting,  // the source was lost; it is being reopened
    stopped,       // ended by stop()
    failed,        // ended by a failure; the status says which
};

const char* state_name(SessionState state);

struct SessionStatus {
    SessionState state = SessionState::idle;
    // Why the source was lost (while reconnecting: why the last attempt to reopen it
    // failed) or the session failed: "server-lost", "device-lost", "stalled",
    // "open-failed", "default-changed", "file-failed"; empty while nothing went wrong.
    std::string reason;
    std::optional<std::int32_t> code;  // the platform's code (an HRESULT), if it gave one
    std::string message;               // in words for the user
};

// A stretch of silence that stands for time the capture lost.
struct CaptureGap {
    std::uint64_t start_frame;
    std::uint64_t frames;
};

// Peak and RMS of the samples that arrived since the last look (0 when none did).
struct SessionLevels {
    float peak = 0.0f;
    float rms = 0.0f;
    std::uint64_t frames = 0;
};

// Thrown by start when the source cannot be opened; the session is then failed.
class CaptureFailure : public std::runtime_error {
public:
    CaptureFailure(const SessionStatus& status) : std::runtime_error(status.message), status_(status) {}
    const SessionStatus& status() const { return status_; }

private:
    SessionStatus status_;
};

// When a packet's first frame was captured, in seconds of the steady clock: the
// capture client's performance-counter time (`qpc_position`, 100-ns units) when it
// gives one and does not flag it unreliable; otherwise a packet's length (`frames` at
// `rate`) before `now`, when it was read.
double packet_capture_time(DWORD flags, UINT64 qpc_position, double now, UINT32 frames, double rate);

class CaptureSession {
public:
    class Impl;

    explicit CaptureSession(SessionSettings settings);
    // Stops a running session.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Opens the source and starts the capture thread; once only.
    void start();
    // Ends the session by the user; what was captured stays readable. Idempotent.
    void stop();
    // Asks the capture thread to end, without waiting for it (a receiver may call it
    // from another session's capture thread); stop() then joins it.
    void request_stop();

    // Waits up to `timeout` for captured samples (for `min_frames` frames when more
    // than one) and moves all that are buffered into `samples` (interleaved,
    // channels() per frame; replaced). False, taking nothing and with `samples` empty,
    // when fewer came in time (once the session has ended, whatever is left is
    // taken); also false once the session has ended and everything was read.
    bool read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames = 0);
    // Whether the session has ended (stopped or failed) and nothing is left to read.
    bool finished() const;

    SessionStatus status() const;
    std::vector<CaptureGap> gaps() const;
    // The monotonic time (seconds of the steady clock, as Python's time.monotonic())
    // at which frame 0 was captured; unset until the first packet.
    std::optional<double> start_time() const;
    std::uint64_t frames_dropped() const;
    std::uint64_t frames_captured() const;  // gap silence included
    std::int32_t sample_rate() const;       // set by start
    std::int32_t channels() const;
    SessionLevels take_levels();
    // How many of the application's streams are recorded now; unset unless the source
    // is an application that is open and the platform counts its streams.
    std::optional<std::uint32_t> application_streams() const;

    // The default device of the source's kind changed: the source is reopened (the
    // same path as a device that went away). Any thread, any time.
    void default_device_changed();

private:
    // True in a process forked from the one that made this session: its capture thread
    // is the parent's, and its locks may have been held by threads the child does not
    // have. Every call on it then fails, and its destruction leaves it alone.
    bool inherited() const;
    void refuse_if_inherited() const;

    std::unique_ptr<Impl> impl_;
    const unsigned fork_generation_;
};

}  // namespace kelvane
