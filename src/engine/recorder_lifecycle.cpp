/*
 * Implements the waiting side of the lifecycle: who may block on the operation lock, and when a
 * capture thread must stop waiting. A thread-local pointer identifies the lifecycle whose loop the
 * thread runs, and joining_ tells that thread that a lock holder is waiting for it to end.
 * Together they let a capture thread back out of a wait that would close a circle.
 */
#include "recorder_lifecycle.h"

#include <chrono>
#include <system_error>

namespace kelvane {

namespace {

// The lifecycle whose capture loop runs on this thread, if any.
thread_local const RecorderLifecycle* capture_thread_lifecycle = nullptr;

constexpr auto lock_poll_interval = std::chrono::milliseconds(1);

}  // namespace

void throw_deadlock_avoided() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

bool RecorderLifecycle::on_capture_thread() const { return capture_thread_lifecycle == this; }

RecorderLifecycle::CaptureThreadMark::CaptureThreadMark(const RecorderLifecycle& lifecycle)
    : previous_(capture_thread_lifecycle) {
    capture_thread_lifecycle = &lifecycle;
}

// Restores the earlier mark instead of clearing it, so nested marks unwind correctly.
RecorderLifecycle::CaptureThreadMark::~CaptureThreadMark() { capture_thread_lifecycle = previous_; }

RecorderLifecycle::OperationLock::OperationLock(RecorderLifecycle& lifecycle, bool may_give_up)
    : lifecycle_(lifecycle) {
    // A free lock is taken directly, without going through the host's BlockingWait.
    if (lifecycle.operation_mutex_.try_lock()) return;
    struct Wait {
        RecorderLifecycle& lifecycle;
        const RecorderLifecycle* own;  // the capture thread's own recorder, when it may give up
        bool gave_up;
    };
    // own is null on ordinary threads and when giving up is not allowed; the wait below is then a
    // plain blocking lock.
    Wait wait{lifecycle, may_give_up ? capture_thread_lifecycle : nullptr, false};
    run_blocking_wait(
        [](void* context) {
            auto& wait = *static_cast<Wait*>(context);
            if (!wait.own) {
                wait.lifecycle.operation_mutex_.lock();
                return;
            }
            while (!wait.lifecycle.operation_mutex_.try_lock()) {
                if (!wait.own->recording_.load() && wait.own->joining_.load()) {
                    wait.gave_up = true;
                    return;
                }
                std::this_thread::sleep_for(lock_poll_interval);
            }
        },
        &wait);
    // Thrown only after the BlockingWait has returned, not from inside its callback. The
    // constructor has not completed, so the destructor does not run and cannot unlock a mutex that
    // was never taken.
    if (wait.gave_up) throw_deadlock_avoided();
}

// After false the caller does not own the lock and must not call unlock_after_hand_over.
bool RecorderLifecycle::lock_for_hand_over() {
    while (!operation_mutex_.try_lock()) {
        if (joining_.load()) return false;
        std::this_thread::sleep_for(lock_poll_interval);
    }
    return true;
}

void RecorderLifecycle::join(std::thread& thread) {
    // A thread cannot wait for itself: the same system error std::thread::join gives,
    // raised without asking the platform to join the calling thread.
    if (on_capture_thread()) throw_deadlock_avoided();
    // Raised before the wait starts, so that the polling loops above can see it, and lowered by
    // JoinFlag even if the join throws.
    joining_.store(true);
    struct JoinFlag {
        std::atomic<bool>& flag;
        ~JoinFlag() { flag.store(false); }
    } joining{joining_};
    run_blocking_wait([](void* joined) { static_cast<std::thread*>(joined)->join(); }, &thread);
}

}  // namespace kelvane
