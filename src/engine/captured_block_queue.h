// The blocks a capture thread has captured and a reader has not taken yet: float
// samples, bounded in frames (the oldest blocks go first and are counted), read all
// at once by a reader that waits for them with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kelvane {

class CapturedBlockQueue {
public:
    // Blocks of `channels` channels, at most `max_frames` frames waiting (at least the
    // newest block always stays).
    void configure(std::size_t channels, std::uint64_t max_frames);

    // Appends a copy of `frames` frames of interleaved samples.
    void push(const float* samples, std::size_t frames);
    // Appends `frames` frames of silence.
    void push_silence(std::size_t frames);
    // No block follows; a waiting reader returns.
    void close();

    // Waits until `deadline` for at least `min_frames` frames (at least one block, at
    // most half the bound; once closed, for nothing), then moves every
    // waiting block into `samples` (replaced). False, taking nothing, when fewer were
    // waiting (none, once closed).
    bool take_all(std::vector<float>* samples, std::chrono::steady_clock::time_point deadline,
                  std::uint64_t min_frames = 0);
    // Closed and empty.
    bool finished() const;
    std::uint64_t frames_dropped() const;

private:
    std::vector<float>& new_block(std::size_t frames);  // under mutex_
    void drop_beyond_bound();                           // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable block_pushed_;
    std::size_t channels_ = 1;
    std::uint64_t max_frames_ = 0;
    std::deque<std::vector<float>> blocks_;
    std::vector<std::vector<float>> spare_blocks_;  // taken blocks, kept for their storage
    std::uint64_t frames_waiting_ = 0;
    std::uint64_t frames_dropped_ = 0;
    bool closed_ = false;
};

}  // namespace kelvane
