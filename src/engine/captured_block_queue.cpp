/*
 * Passes float blocks from a pushing thread to a reader, with one mutex over all the state. A push
 * takes a spare or new vector, fills it, drops the oldest blocks beyond the bound and signals
 * after unlocking, so that a woken reader finds the mutex free. take_all joins what waits into one
 * vector and keeps the emptied blocks' storage for later pushes. The bound starts at zero, where a
 * push of frames leaves only its own block, so configure comes first.
 */
#include "captured_block_queue.h"

#include <algorithm>

namespace kelvane {

namespace {
// Spare blocks kept for reuse; a reader that falls behind must not make the queue
// hold on to their storage for ever.
constexpr std::size_t most_spare_blocks = 64;
}  // namespace

void CapturedBlockQueue::configure(std::size_t channels, std::uint64_t max_frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least one channel, because drop_beyond_bound divides by this count.
    channels_ = std::max<std::size_t>(channels, 1);
    max_frames_ = max_frames;
}

std::vector<float>& CapturedBlockQueue::new_block(std::size_t frames) {
    if (spare_blocks_.empty()) {
        blocks_.emplace_back();
    } else {
        blocks_.push_back(std::move(spare_blocks_.back()));
        spare_blocks_.pop_back();
    }
    std::vector<float>& block = blocks_.back();
    // A spare block still holds its old samples, and resize clears only what it adds, so both
    // callers overwrite the whole block.
    block.resize(frames * channels_);
    frames_waiting_ += frames;
    return block;
}

void CapturedBlockQueue::drop_beyond_bound() {
    // With a bound of 1000 and blocks of 480 frames, the third push makes 1440 waiting; one block
    // goes and 960 stay. The size test keeps the newest block even when it alone exceeds the
    // bound.
    while (frames_waiting_ > max_frames_ && blocks_.size() > 1) {
        const std::uint64_t frames = blocks_.front().size() / channels_;
        frames_waiting_ -= frames;
        frames_dropped_ += frames;
        blocks_.pop_front();
    }
}

void CapturedBlockQueue::push(const float* samples, std::size_t frames) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<float>& block = new_block(frames);
        std::copy(samples, samples + block.size(), block.begin());
        drop_beyond_bound();
    }
    block_pushed_.notify_all();
}

void CapturedBlockQueue::push_silence(std::size_t frames) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<float>& block = new_block(frames);
        std::fill(block.begin(), block.end(), 0.0f);
        drop_beyond_bound();
    }
    block_pushed_.notify_all();
}

void CapturedBlockQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    block_pushed_.notify_all();
}

bool CapturedBlockQueue::take_all(std::vector<float>* samples, std::chrono::steady_clock::time_point deadline,
                                  std::uint64_t min_frames) {
    samples->clear();
    std::unique_lock<std::mutex> lock(mutex_);
    // At most half the bound: the oldest blocks go as soon as more than it waits, so a
    // reader asking for all of it could wait for ever.
    const std::uint64_t enough = std::max<std::uint64_t>(std::min(min_frames, max_frames_ / 2), 1);
    block_pushed_.wait_until(lock, deadline, [&] { return frames_waiting_ >= enough || closed_; });
    // At the deadline a smaller amount stays queued for the next call. After close the remainder
    // is handed over however small it is.
    if (blocks_.empty() || (frames_waiting_ < enough && !closed_)) return false;
    samples->reserve(static_cast<std::size_t>(frames_waiting_) * channels_);
    for (std::vector<float>& block : blocks_) {
        samples->insert(samples->end(), block.begin(), block.end());
        // The samples are already copied out; the move only saves the block's storage for
        // new_block.
        if (spare_blocks_.size() < most_spare_blocks) spare_blocks_.push_back(std::move(block));
    }
    blocks_.clear();
    frames_waiting_ = 0;
    return true;
}

bool CapturedBlockQueue::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && blocks_.empty();
}

std::uint64_t CapturedBlockQueue::frames_dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_dropped_;
}

}  // namespace kelvane
