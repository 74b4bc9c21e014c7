// The lifecycle of one recorder and the rules that let start, stop, destruction and
// the recorder's own capture thread run on different threads at once.
//
// States. Idle -> recording (start) -> stopping (a stop has begun) -> idle (every
// step of the stop has run: thread joined, streams stopped, file finalized,
// interfaces released). The capture thread runs while the recorder is recording; it
// sees the end of recording at its next poll.
//
// Rules.
//  1. Start, stop and destruction hold the operation lock for their whole run, so
//     they take turns. A thread waiting for it gives the host's lock up (the
//     installed BlockingWait).
//  2. The capture thread never waits for its own recorder: a stop or start from its
//     own callback runs without the operation lock. A stop there only ends recording
//     (the recorder is left stopping) and reports that it could not wait; the next
//     stop, start or destruction on another thread finishes it.
//  3. A capture thread waiting for the operation lock of another recorder gives up
//     once its own recorder is being stopped by a thread that is joining it: that
//     thread waits for this one, and the lock it wants may be held by a thread that
//     waits in turn for the first (callables acting on each other's recorders).
//  4. A recorder destroyed from its own callback is handed over to its capture
//     thread, which finishes the stop after its loop unless a thread holding the
//     operation lock is already joining it (that thread finishes it then).
// The waits that may give up poll the lock every millisecond: the sanitizers do not
// follow every timed lock.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace kelvane {

class RecorderLifecycle {
public:
    bool is_recording() const { return recording_.load(); }
    // Recording, or stopping.
    bool has_recording_to_stop() const { return recording_.load() || stop_pending_.load(); }
    bool is_stopping() const { return stop_pending_.load(); }

    // Set by start before the capture thread exists: the loop ends at once when it
    // finds recording over.
    void begin_recording() { recording_.store(true); }
    // Recording ends at once; the rest of the stop is pending until end_stop.
    void begin_stop() {
        stop_pending_.store(true);
        recording_.store(false);
    }
    void end_stop() { stop_pending_.store(false); }

    // True on this recorder's capture thread, inside its loop.
    bool on_capture_thread() const;

    // Marks the calling thread as `lifecycle`'s capture thread while it lives.
    class CaptureThreadMark {
    public:
        explicit CaptureThreadMark(const RecorderLifecycle& lifecycle);
        ~CaptureThreadMark();
        CaptureThreadMark(const CaptureThreadMark&) = delete;
        CaptureThreadMark& operator=(const CaptureThreadMark&) = delete;

    private:
        const RecorderLifecycle* previous_;
    };

    // Holds the operation lock for its lifetime (rule 1). With `may_give_up` on a
    // capture thread, throws the deadlock error of rule 3 instead of waiting on.
    class OperationLock {
    public:
        explicit OperationLock(RecorderLifecycle& lifecycle, bool may_give_up = true);
        ~OperationLock() { lifecycle_.operation_mutex_.unlock(); }
        OperationLock(const OperationLock&) = delete;
        OperationLock& operator=(const OperationLock&) = delete;

    private:
        RecorderLifecycle& lifecycle_;
    };

    // Rule 4, on the capture thread after its loop: takes the operation lock, or
    // returns false when its holder is joining the capture thread. The caller unlocks
    // with unlock_after_hand_over.
    bool lock_for_hand_over();
    void unlock_after_hand_over() { operation_mutex_.unlock(); }

    // Joins `thread` through the installed BlockingWait, with the operation lock held.
    // Throws the deadlock error when called on that very thread.
    void join(std::thread& thread);

private:
    std::atomic<bool> recording_{false};
    std::atomic<bool> stop_pending_{false};
    // A thread holding the operation lock is waiting for the capture thread to end.
    std::atomic<bool> joining_{false};
    std::mutex operation_mutex_;
};

// The error of a thread that would wait for itself, directly or through others.
[[noreturn]] void throw_deadlock_avoided();

// Runs a wait through the installed BlockingWait.
void run_blocking_wait(void (*wait)(void* context), void* context);

}  // namespace kelvane
