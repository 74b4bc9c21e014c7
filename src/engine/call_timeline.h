// Puts the two sides of a call on one timeline: the system side (what the machine
// plays), whose frames are the timeline's, and the microphone side, resampled to the
// system's rate and steered to its clock. Each side hands in its blocks with the time
// its first frame was captured (seconds of the steady clock); from those times the
// timeline places the side that started later at its true offset (silence before its
// first frame), measures how the microphone's clock runs against the system's, and
// keeps the resampler's ratio so that the offset between the sides stays constant
// over hours. Frames come out interleaved: the system's channels, then the
// microphone's.
//
// Each side is placed once about a second of it is in (its first frame's time comes
// from a fit over that second, not from one jittery timestamp), so the output starts
// that much late. A side reopened after losing time (or whose block comes far later
// than its frame count says) is placed again the same way. At equal rates the
// microphone's frames pass through untouched until its placement, averaged over
// 20 s, is off by more than 1.5 ms or three times what the timestamps of both sides
// wander, whichever is more (clocks that drift apart); from then on it is resampled.
// Times that read the clocks more than 1000 ppm apart follow no clock (an input whose
// buffering still fills): the microphone's clock is measured anew after them, and
// the placement they left, off by as much as they moved, is where the judgement
// starts from.
// The clock measurement's window grows with the recording (up to ten minutes), so
// that timestamps that wander over seconds do not read as a drift.
//
// Not thread-safe: the owner serialises the calls (both capture threads hand in
// blocks under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

enum class CallSide { system = 0, microphone = 1 };

struct SideFormat {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
};

// A stretch of one side's track that is silence standing for time that side lost (it
// was away, or lagged more than the allowed lag behind the other), in timeline frames.
struct SideGap {
    CallSide side;
    std::uint64_t start_frame;
    std::uint64_t frames;
};

struct CallTimelineSettings {
    // How far (seconds of audio) one side may run ahead of the other before the
    // timeline goes on without the other, giving it silence there (a gap): what
    // bounds the delay of the output while one side is away.
    double max_lag_seconds = 2.0;
    // Time constant (seconds) of the clock measurement at first (it grows with the
    // recording): the longer, the less a timestamp's jitter moves the microphone's
    // placement.
    double clock_window_seconds = 30.0;
};

class CallTimeline {
public:
    CallTimeline(SideFormat system, SideFormat microphone, CallTimelineSettings settings = {});
    ~CallTimeline();
    CallTimeline(const CallTimeline&) = delete;
    CallTimeline& operator=(const CallTimeline&) = delete;

    // A block of one side: `frames` interleaved frames in that side's format, the
    // first captured at `first_frame_time`. `follows_gap`: the side lost time before
    // this block (its source was reopened), so the block is placed by its time anew.
    void add(CallSide side, const float* samples, std::size_t frames, double first_frame_time, bool follows_gap);

    // Appends to `output` the timeline frames ready now (system channels, then the
    // microphone's, at the system's rate): every frame both sides have, and those a
    // side lags behind by more than the allowed lag (silence there, a gap of that
    // side). Returns the frames appended.
    std::size_t take(std::vector<float>* output);
    // Once both sides have ended: everything left, the shorter side padded with silence.
    std::size_t take_rest(std::vector<float>* output);

    std::int32_t sample_rate() const;  // the system side's
    std::int32_t channels() const;     // the system's plus the microphone's
    std::int32_t system_channels() const;
    std::int32_t microphone_channels() const;

    // The steady-clock time of timeline frame 0 (the earlier side's first frame);
    // unset until it is known.
    std::optional<double> start_time() const;
    std::vector<SideGap> gaps() const;
    std::uint64_t frames_taken() const;
    // Frames of a side that came for timeline positions already taken (it lagged more
    // than the allowed lag, or a reopened source's times overlapped what it had given)
    // and were dropped.
    std::uint64_t frames_dropped(CallSide side) const;
    // Whether the microphone's frames are passed through untouched (equal rates and
    // clocks that agree) rather than resampled; once resampling, it stays so.
    bool microphone_passes_through() const;

    // What the clock measurement says now: how much faster (positive) the
    // microphone's clock runs than the system's, in parts per million, and where the
    // microphone's frames land against where their capture times say they belong
    // (seconds; positive: late). For benchmarks and the tests.
    double measured_drift_ppm() const;
    double placement_error_seconds() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
