/*
 * Runs one recording on a thread of its own and keeps its timeline continuous. start launches run,
 * which opens the source, sets up the queue and the writer, and signals start before it enters
 * capture. There drain pulls packets and deliver passes them on to the queue, the writer and the
 * receiver, while a failed call, a stall or a new default device goes through reopen. Other
 * threads reach the capture thread through two atomic flags, the current source's event and a
 * condition variable; what they read back is guarded by mutex_ or atomic. The public class
 * forwards to Impl and turns most calls away in a forked child.
 */
#include "capture_session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "audio_platform.h"
#include "captured_block_queue.h"
#include "level_accumulator.h"
#include "process_forks.h"
#include "reused_buffer.h"
#include "session_source.h"

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

// Puts a time point on the same axis as the packet times, so that start_time_, the gap arithmetic
// and the fallback in packet_capture_time can be mixed freely.
double seconds_of(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

// A position of 0 counts as no time given. With a position of 50,000,000 the result is 5.0 s;
// without one, 480 frames at 48000 read at 12.0 s give 11.99 s.
double packet_capture_time(DWORD flags, UINT64 qpc_position, double now, UINT32 frames, double rate) {
    if (qpc_position != 0 && (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) {
        // 100-ns units of the performance counter, which the steady clock counts too.
        return static_cast<double>(qpc_position) / 1e7;
    }
    // The packet's first frame was captured about a packet's length ago.
    return now - static_cast<double>(frames) / rate;
}

namespace {

// %g drops trailing zeros: 10000 ms reads "10 s" and 200 ms reads "0.2 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Where to look when no sound server answers; at the start, the client library may be
// what is missing.
std::string server_hint(bool at_start) {
#if defined(_WIN32)
    // The hint is the same in both cases here; the cast keeps the unused parameter from raising a
    // warning.
    static_cast<void>(at_start);
    return "the Windows audio service (Audiosrv) does not answer";
#else
    return std::string("no sound server answers at the address in use (PULSE_SERVER, or the user's runtime "
                       "directory): is PulseAudio or PipeWire (with pipewire-pulse) running") +
           (at_start ? ", and its client library (libpulse.so.0) installed?" : "?");
#endif
}

// What the user is told when the session could not open its source (at the start) or
// could not reopen it in time.
std::string message_for(const OpenFailure& failure, bool at_start, std::chrono::milliseconds reconnect_timeout) {
    // Used by the reopening messages alone, for example " within 10 s"; a failed start has no time
    // limit to report.
    const std::string within = " within " + seconds_text(reconnect_timeout);
    if (at_start) {
        if (failure.reason == "server-lost") return "Could not start recording: " + server_hint(true);
        if (failure.reason == "stalled") return "Could not start recording: the sound server does not answer";
        return "Could not start recording: " + failure.what;
    }
    if (failure.reason == "server-lost") {
        return "The sound server went away and did not come back" + within + ": " + server_hint(false);
    }
    if (failure.reason == "device-lost") {
        return "The device being recorded went away and did not come back" + within + " (" + failure.what + ")";
    }
    if (failure.reason == "stalled") {
        return "The sound server stopped delivering audio and did not recover" + within;
    }
    // Reasons without wording of their own end here, with the failure's own text to tell them
    // apart.
    return "The recording was lost and could not be reopened" + within + ": " + failure.what;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a name; the return
// below it serves values outside the enumeration.
const char* state_name(SessionState state) {
    switch (state) {
        case SessionState::idle: return "idle";
        case SessionState::running: return "running";
        case SessionState::reconnecting: return "reconnecting";
        case SessionState::stopped: return "stopped";
        case SessionState::failed: return "failed";
    }
    return "unknown";
}

// Lives on two sides: the capture thread runs run and what it calls, while callers use the public
// methods. A member belongs to one of three groups, guarded by mutex_, atomic, or the capture
// thread's own, and a new one has to be placed in the right group.
class CaptureSession::Impl {
public:
    explicit Impl(SessionSettings settings) : settings_(std::move(settings)) {}
    // The thread's body uses this object, so it has to be joined before the members go; destroying
    // a joinable std::thread would also terminate the process.
    ~Impl() { stop(); }

    void start();
    void stop();
    void request_stop();
    // The timeout becomes a fixed deadline here, so repeated wakeups inside the queue cannot
    // lengthen the wait.
    bool read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames) {
        return queue_.take_all(samples, Clock::now() + timeout, min_frames);
    }
    bool finished() const { return queue_.finished(); }
    SessionStatus status() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    std::vector<CaptureGap> gaps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaps_;
    }
    std::optional<double> start_time() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return start_time_;
    }
    std::uint64_t frames_dropped() const { return queue_.frames_dropped(); }
    std::uint64_t frames_captured() const { return frames_captured_.load(); }
    std::int32_t sample_rate() const { return sample_rate_.load(); }
    std::int32_t channels() const { return channels_.load(); }
    SessionLevels take_levels();
    // The count is read live through the pointer that use_source took from the current source.
    // While a source is being reopened that pointer is null and the result is unset.
    std::optional<std::uint32_t> application_streams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!application_streams_) return std::nullopt;
        return application_streams_->load();
    }
    void default_device_changed();
    // What a source of the default device calls when the platform tells of a new one;
    // empty where the platform moves the capture itself.
    std::function<void()> default_change_callback() {
        // Null becomes an empty std::function, which tells the source that there is nothing to
        // call.
        if (!settings_.reopen_on_default_change) return nullptr;
        // Holds a bare pointer to this object, so it must not be called after Impl is gone. It
        // also locks mutex_, so nothing that already holds mutex_ may invoke it.
        return [this] { default_device_changed(); };
    }

private:
    // The capture thread's body: opens the source (telling start through `opened`),
    // captures until stopped or failed, and closes the reader's queue.
    void run(std::promise<void>* opened);
    void capture(std::unique_ptr<SessionSource> source);
    // Reads every waiting packet; a failed call's code, or S_OK.
    HRESULT drain(SessionSource& source, bool* delivered);
    // `first_frame_at`: when the packet's first frame was captured (steady-clock seconds).
    void deliver(const BYTE* data, UINT32 frames, bool silent, double first_frame_at, PacketConversion to_float);
    // The source was lost (`lost` says why): reopens it until the reconnect timeout.
    // Null when the session ended meanwhile (stopped or failed).
    std::unique_ptr<SessionSource> reopen(const OpenFailure& lost);
    // The source the capture thread reads now, whose event stop and device changes
    // signal; null while there is none.
    void use_source(SessionSource* source);
    void set_status(SessionState state, const OpenFailure* failure, std::string message);
    // Hands the writer (if any) a block, or as many frames of silence; what it throws
    // ends the session.
    void write_block(const float* samples, std::size_t frames);
    void write_silence(std::size_t frames);
    void fail_writing(const std::string& what);

    const SessionSettings settings_;
    std::mutex stop_mutex_;  // one stop (the join) at a time
    std::thread thread_;
    // Set once and not cleared again, which makes a session single-use.
    std::atomic<bool> stop_requested_{false};
    // A latch: several changes before the capture thread looks count as one, and a change during a
    // reopening waits for the next pass of capture.
    std::atomic<bool> default_changed_{false};

    mutable std::mutex mutex_;  // guards all below it up to the capture thread's own state
    std::condition_variable stop_signal_;
    // Borrowed from the current source, not owned. It is signalled under mutex_, and capture and
    // reopen replace or clear it under that lock before they let the source go.
    HANDLE current_event_ = nullptr;
    platform::ApplicationStreamCount application_streams_;  // the current source's
    SessionStatus status_;
    std::vector<CaptureGap> gaps_;
    std::optional<double> start_time_;
    LevelAccumulator levels_;

    CapturedBlockQueue queue_;
    // Gap silence included, so this is also the timeline position of the next frame. Only the
    // capture thread changes it.
    std::atomic<std::uint64_t> frames_captured_{0};
    std::atomic<std::int32_t> sample_rate_{0};
    std::atomic<std::int32_t> channels_{0};

    // The capture thread's own.
    SourceFormat format_;
    bool resumed_ = false;  // the source was reopened; its first packet may follow a gap
    ReusedBuffer<float> packet_samples_;
    bool writing_ = false;         // the writer has begun
    bool writing_failed_ = false;  // and has thrown since
    std::vector<float> silence_;   // zeros, for the writer's gaps
};

// Returns once the source is open or has failed to open. The lock is held throughout, so a stop
// from another thread waits for the opening to finish, while request_stop does not need this lock.
void CaptureSession::Impl::start() {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    // The state check also refuses a session that was stopped before it was started, and one whose
    // earlier start failed and left no joinable thread.
    if (thread_.joinable() || status().state != SessionState::idle) throw std::runtime_error("Already started");
    // Shared with the thread, which may still be inside set_value when start goes on.
    auto opened = std::make_shared<std::promise<void>>();
    std::future<void> opened_signal = opened->get_future();
    thread_ = std::thread([this, opened] { run(opened.get()); });
    opened_signal.wait();
    const SessionStatus now = status();
    // run sets the status before it signals, so a failed opening is visible here. The thread is
    // then on its way out and is joined before the exception leaves.
    if (now.state == SessionState::failed) {
        thread_.join();
        throw CaptureFailure(now);
    }
}

// Must not run on the capture thread, which cannot join itself. A second call finds nothing to
// join and closes the queue again.
void CaptureSession::Impl::stop() {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without this, a session stopped before its start could still be started.
        if (status_.state == SessionState::idle) status_.state = SessionState::stopped;
    }
    request_stop();
    if (thread_.joinable()) thread_.join();
    // run closes the queue itself; this one serves a session that had no thread, so that its
    // readers see the end too.
    queue_.close();
}

void CaptureSession::Impl::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored under the lock although it is atomic: reopen tests it under the same lock, both
        // before waiting and when installing a new event, so a stop cannot slip in between test
        // and wait.
        stop_requested_.store(true);
        if (current_event_) SetEvent(current_event_);
    }
    stop_signal_.notify_all();
}

// The flag comes first, then the event that wakes capture from its wait. With no current source
// there is nothing to signal, and the flag is found once the reopening is over.
void CaptureSession::Impl::default_device_changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    default_changed_.store(true);
    if (current_event_) SetEvent(current_event_);
}

SessionLevels CaptureSession::Impl::take_levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_.take(channels_.load());
}

// The four fields change under one lock, so status() cannot return the state of one event with the
// message of another. A null failure clears the reason and the code.
void CaptureSession::Impl::set_status(SessionState state, const OpenFailure* failure, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.state = state;
    status_.reason = failure ? failure->reason : std::string();
    status_.code = failure && failure->has_code ? std::optional<std::int32_t>(failure->code) : std::nullopt;
    status_.message = std::move(message);
}

// Passing null before a source is destroyed withdraws its event, so that a late request_stop does
// not signal a closed handle.
void CaptureSession::Impl::use_source(SessionSource* source) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_event_ = source ? source->event() : nullptr;
    application_streams_ = source ? source->application_streams() : nullptr;
}

// The thread's whole life. The status is set before `opened` is signalled, since start reads it
// right after its wait.
void CaptureSession::Impl::run(std::promise<void>* opened) {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    try {
        OpenFailure failure;
        // The null format leaves the choice open for this first opening; reopen passes the format
        // found here.
        std::unique_ptr<SessionSource> source = SessionSource::open(
            settings_.source, nullptr, settings_.delivery_period, &failure, default_change_callback());
        if (!source) {
            set_status(SessionState::failed, &failure, message_for(failure, true, settings_.reconnect_timeout));
            opened->set_value();
        } else {
            format_ = source->format();
            sample_rate_.store(format_.sample_rate);
            channels_.store(format_.channels);
            // Seconds become frames: 10 s at 48000 is 480000. A negative setting counts as 0.
            // Infinity is capped below because converting it to an integer would be undefined.
            const double max_frames = std::max(settings_.max_queue_seconds, 0.0) * format_.sample_rate;
            // Beyond what any recording reaches, and what an unbounded queue (infinity) is.
            constexpr double unbounded = 1e18;
            queue_.configure(static_cast<std::size_t>(format_.channels),
                             static_cast<std::uint64_t>(std::min(max_frames, unbounded)));
            if (settings_.writer) {
                // The writer begins before the session is reported as running, so a file that
                // cannot be opened makes start throw. writing_ then stays false and finish is not
                // called for it.
                try {
                    settings_.writer->begin(format_.sample_rate, format_.channels);
                    writing_ = true;
                } catch (const std::exception& error) {
                    OpenFailure failure{"file-failed", false, S_OK, error.what()};
                    set_status(SessionState::failed, &failure, error.what());
                    // Closing the source skips capture below, and the failed status stands for
                    // start to find.
                    source.reset();
                }
            }
            if (source) {
                use_source(source.get());
                set_status(SessionState::running, nullptr, "");
            }
            opened->set_value();
            if (source) capture(std::move(source));
        }
    } catch (const std::exception& error) {
        OpenFailure failure{"capture-failed", false, S_OK, error.what()};
        set_status(SessionState::failed, &failure, std::string("The recording failed: ") + error.what());
        use_source(nullptr);
    }
    // Runs after a failed session as well, so the file is completed up to its last block. If
    // append had already failed, that first message is kept over one from finish.
    if (writing_) {
        try {
            settings_.writer->finish();
        } catch (const std::exception& error) {
            if (!writing_failed_) fail_writing(error.what());
        }
    }
    // Closed after finish has had its chance to fail, so a reader that sees the end also finds the
    // final status.
    queue_.close();
    if (settings_.receiver) settings_.receiver->end();
    // CoUninitialize has to balance each successful CoInitializeEx, S_FALSE included, and must not
    // follow a failed one.
    if (SUCCEEDED(joined)) CoUninitialize();
}

// Each pass waits for the event, drains what is there and decides whether the source is lost. A
// null from reopen ends the loop, as do a stop and a failed writer.
void CaptureSession::Impl::capture(std::unique_ptr<SessionSource> source) {
    Clock::time_point last_packet = Clock::now();
    while (source && !writing_failed_) {
        if (stop_requested_.load()) break;
        // The exchange clears the flag before the reopening starts, so a further change during it
        // is not lost.
        if (default_changed_.exchange(false)) {
            // The old source stays alive until this assignment, by which time reopen has already
            // put the new source's event in place.
            source = reopen(OpenFailure{"default-changed", false, S_OK, "the default device changed"});
            // Reopening may take longer than the stall timeout; without a fresh start the new
            // source could count as stalled at once.
            last_packet = Clock::now();
            continue;
        }
        const auto quiet = Clock::now() - last_packet;
        const auto until_stall = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.stall_timeout - quiet);
        // Sleeps no longer than what is left until a stall: with a 5000 ms timeout and 1200 ms of
        // quiet, 3800 ms. The minimum of 1 matters because a negative count cast to DWORD would be
        // a huge or endless wait.
        WaitForSingleObject(source->event(), static_cast<DWORD>(std::max<std::int64_t>(until_stall.count(), 1)));
        // request_stop signals the same event as arriving data, so the flag tells them apart.
        if (stop_requested_.load()) break;

        bool delivered = false;
        // The wait's result is not needed: after a timeout the source is drained too, and the
        // stall test below decides by the time of the last packet.
        const HRESULT drained = drain(*source, &delivered);
        if (delivered) last_packet = Clock::now();
        if (FAILED(drained)) {
            source = reopen(OpenFailure{reason_of(drained), true, drained, "the capture stream failed"});
            last_packet = Clock::now();
        } else if (Clock::now() - last_packet >= settings_.stall_timeout) {
            source = reopen(OpenFailure{"stalled", false, S_OK, "no audio arrived for " +
                                                                   seconds_text(settings_.stall_timeout)});
            last_packet = Clock::now();
        }
    }
    // The event is withdrawn first and the source destroyed second; the other way round,
    // request_stop could signal a handle that is gone.
    use_source(nullptr);
    source.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure set by reopen or by the writer must survive; any other way out of the loop counts
    // as stopped.
    if (status_.state != SessionState::failed) status_.state = SessionState::stopped;
}

// `delivered` is set for packets with frames only, so empty ones do not put off a stall. A stop is
// noticed between packets, with no buffer left held.
HRESULT CaptureSession::Impl::drain(SessionSource& source, bool* delivered) {
    IAudioCaptureClient* capture = source.capture_client();
    UINT32 next_frames = 0;
    HRESULT result = capture->GetNextPacketSize(&next_frames);
    while (SUCCEEDED(result) && next_frames != 0 && !stop_requested_.load()) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 qpc_position = 0;
        result = capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc_position);
        // AUDCLNT_S_BUFFER_EMPTY is a success code, but no buffer is held then, so ReleaseBuffer
        // must be skipped. The function still returns S_OK.
        if (FAILED(result) || result == AUDCLNT_S_BUFFER_EMPTY) break;
        if (frames > 0) {
            // A null pointer is treated as silence, so the conversion is not given one.
            const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || !data;
            const double first_frame_at = packet_capture_time(flags, qpc_position, seconds_of(Clock::now()), frames,
                                                              static_cast<double>(format_.sample_rate));
            // Has to come before ReleaseBuffer, after which the packet's memory may no longer be
            // read.
            deliver(data, frames, silent, first_frame_at, source.to_float());
            *delivered = true;
        }
        // The whole packet is released in one go, with the frame count GetBuffer gave.
        result = capture->ReleaseBuffer(frames);
        if (SUCCEEDED(result)) result = capture->GetNextPacketSize(&next_frames);
    }
    return FAILED(result) ? result : S_OK;
}

// Converts one packet, fills a gap before it if the source had been lost, then hands both on in
// timeline order.
void CaptureSession::Impl::deliver(const BYTE* data, UINT32 frames, bool silent, double first_frame_at,
                                   PacketConversion to_float) {
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    const double rate = static_cast<double>(format_.sample_rate);

    // Samples, not frames: 480 frames of 2 channels make 960.
    const std::size_t count = static_cast<std::size_t>(frames) * channels;
    float* samples = packet_samples_.at_least(count);
    if (silent) {
        std::fill(samples, samples + count, 0.0f);
    } else {
        to_float(data, samples, count);
    }
    // A session that hands its blocks to a receiver (a side of a call) is not metered:
    // its receiver meters what it makes of them.
    LevelAccumulator packet_levels;
    // Computed before the lock is taken, so callers asking for the status do not wait for it.
    if (!settings_.receiver) packet_levels.add(samples, count);

    // Remembered now because resumed_ is cleared below, before the receiver is told.
    const bool follows_gap = resumed_;
    std::size_t missing_frames = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first packet defines frame 0. If the source was lost before delivering anything, no
        // gap is recorded, as there is no timeline yet.
        if (!start_time_) {
            start_time_ = first_frame_at;
        } else if (resumed_) {
            // Time lost while the source was away becomes silence of its length.
            const auto due = static_cast<std::int64_t>(std::llround((first_frame_at - *start_time_) * rate));
            // Where the packet belongs, less what is already counted. Started at 100.0 s and
            // resumed at 103.5 s at 48000, 168000 frames are due; with 120000 captured, 48000 are
            // missing, one second. Zero or less adds no silence.
            const std::int64_t missing = due - static_cast<std::int64_t>(frames_captured_.load());
            if (missing > 0) {
                missing_frames = static_cast<std::size_t>(missing);
                // Recorded before the counter moves on, so the gap starts at the first lost frame,
                // 120000 in that example.
                gaps_.push_back(CaptureGap{frames_captured_.load(), missing_frames});
                if (settings_.keep_blocks) queue_.push_silence(missing_frames);
                frames_captured_.fetch_add(missing_frames);
            }
        }
        resumed_ = false;
        // Counted before the reader can have the block: the levels cover at least
        // what it was given.
        levels_.add(packet_levels);
    }
    // Outside the lock on purpose: a writer's failure goes through set_status, which takes mutex_
    // and would deadlock, and slow file output would hold up callers. It must precede write_block
    // to keep the file in order.
    write_silence(missing_frames);
    frames_captured_.fetch_add(frames);
    if (settings_.keep_blocks) queue_.push(samples, frames);
    write_block(samples, frames);
    // The receiver gets no silence, just the flag and the time, and has to place the block itself.
    if (settings_.receiver) settings_.receiver->receive(samples, frames, first_frame_at, follows_gap);
}

// After one failure further blocks are dropped here, while the queue and the receiver still get
// the rest of the current drain.
void CaptureSession::Impl::write_block(const float* samples, std::size_t frames) {
    if (!writing_ || writing_failed_) return;
    try {
        settings_.writer->append(samples, frames);
    } catch (const std::exception& error) {
        fail_writing(error.what());
    }
}

void CaptureSession::Impl::write_silence(std::size_t frames) {
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    // Long gaps go out in pieces, so the buffer stays small: 10000 frames become 4096, 4096 and
    // 1808.
    constexpr std::size_t frames_per_piece = 4096;
    // Zeros are filled in on the first call; later ones change nothing because the channel count
    // is fixed. Without a writer the buffer stays empty, and write_block returns before touching
    // it.
    if (writing_) silence_.resize(frames_per_piece * channels, 0.0f);
    for (std::size_t written = 0; written < frames; written += frames_per_piece) {
        write_block(silence_.data(), std::min(frames_per_piece, frames - written));
    }
}

void CaptureSession::Impl::fail_writing(const std::string& what) {
    // capture tests this flag at the top of its loop and leaves.
    writing_failed_ = true;
    OpenFailure failure{"file-failed", false, S_OK, what};
    set_status(SessionState::failed, &failure, "The recording could not be written: " + what);
}

// Tries at once, then at the retry interval, until a source opens, the deadline passes or a stop
// is requested. The caller still owns the lost source meanwhile.
std::unique_ptr<SessionSource> CaptureSession::Impl::reopen(const OpenFailure& lost) {
    use_source(nullptr);
    set_status(SessionState::reconnecting, &lost, "Reconnecting: " + lost.what);
    const Clock::time_point deadline = Clock::now() + settings_.reconnect_timeout;
    OpenFailure latest = lost;
    while (!stop_requested_.load()) {
        OpenFailure failure;
        // The first opening's format is passed because the queue, the writer and the frame counts
        // were set up for it and are not set up again.
        std::unique_ptr<SessionSource> source = SessionSource::open(
            settings_.source, &format_, settings_.delivery_period, &failure, default_change_callback());
        if (source) {
            // Makes deliver measure the lost time when the next packet arrives, not now, since the
            // new source's first frame may come later.
            resumed_ = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                current_event_ = source->event();
                application_streams_ = source->application_streams();
                // A stop that arrived while there was no current event had nothing to signal;
                // doing it here keeps capture from sleeping through it.
                if (stop_requested_.load()) SetEvent(current_event_);
            }
            set_status(SessionState::running, nullptr, "");
            return source;
        }
        latest = failure;
        // Tested after an attempt, so even a zero timeout gets one try.
        if (Clock::now() >= deadline) break;
        // While it lasts, the state tells why the source cannot be had now.
        set_status(SessionState::reconnecting, &latest, "Reconnecting: " + latest.what);
        // Taken after set_status, which locks the same mutex.
        std::unique_lock<std::mutex> lock(mutex_);
        // The pause is cut at the deadline: with 50 ms left and a 200 ms interval it lasts 50 ms,
        // and one last attempt follows. A stop ends it early.
        stop_signal_.wait_until(lock, std::min(deadline, Clock::now() + settings_.retry_interval),
                                [this] { return stop_requested_.load(); });
    }
    // A stop during the reopening is no failure; capture then sets the state to stopped.
    if (!stop_requested_.load()) {
        set_status(SessionState::failed, &latest, message_for(latest, false, settings_.reconnect_timeout));
    }
    return nullptr;
}

CaptureSession::CaptureSession(SessionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))), fork_generation_(fork_generation()) {}

// In a forked child the Impl is deliberately leaked; otherwise its destructor would call stop.
CaptureSession::~CaptureSession() {
    // Joining or stopping the parent's capture thread would wait for ever in the child.
    if (inherited()) static_cast<void>(impl_.release());
}

// The generation noted at construction differs from the current one once the process has forked.
bool CaptureSession::inherited() const { return fork_generation_ != fork_generation(); }

// Has to run before impl_ is used, because a lock copied by the fork may be held by a thread that
// does not exist here.
void CaptureSession::refuse_if_inherited() const {
    if (inherited()) {
        throw std::runtime_error(
            "This capture session was made by the process this one was forked from, and records there: "
            "make a new session in this process");
    }
}

void CaptureSession::start() {
    refuse_if_inherited();
    impl_->start();
}
void CaptureSession::stop() {
    refuse_if_inherited();
    impl_->stop();
}
void CaptureSession::request_stop() {
    refuse_if_inherited();
    impl_->request_stop();
}
bool CaptureSession::read(std::vector<float>* samples, std::chrono::milliseconds timeout, std::uint64_t min_frames) {
    refuse_if_inherited();
    return impl_->read(samples, timeout, min_frames);
}
bool CaptureSession::finished() const {
    refuse_if_inherited();
    return impl_->finished();
}
SessionStatus CaptureSession::status() const {
    refuse_if_inherited();
    return impl_->status();
}
std::vector<CaptureGap> CaptureSession::gaps() const {
    refuse_if_inherited();
    return impl_->gaps();
}
std::optional<double> CaptureSession::start_time() const {
    refuse_if_inherited();
    return impl_->start_time();
}
std::uint64_t CaptureSession::frames_dropped() const {
    refuse_if_inherited();
    return impl_->frames_dropped();
}
std::uint64_t CaptureSession::frames_captured() const { return impl_->frames_captured(); }
std::int32_t CaptureSession::sample_rate() const { return impl_->sample_rate(); }
std::int32_t CaptureSession::channels() const { return impl_->channels(); }
SessionLevels CaptureSession::take_levels() {
    refuse_if_inherited();
    return impl_->take_levels();
}
std::optional<std::uint32_t> CaptureSession::application_streams() const {
    refuse_if_inherited();
    return impl_->application_streams();
}
// Works whatever reopen_on_default_change says; that setting decides just whether the source is
// given a callback.
void CaptureSession::default_device_changed() {
    refuse_if_inherited();
    impl_->default_device_changed();
}

}  // namespace kelvane
