// The recorder object: construction, destruction, the release of its interfaces, and
// the registry of the shutdown handler.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio_recorder_impl.h"
#include "process_forks.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kelvane {

namespace {

// Default for installed_blocking_wait: runs the wait on the calling thread with nothing around it.
void wait_directly(void (*wait)(void*), void* context) { wait(context); }

// Atomic, so set_blocking_wait can swap it while another thread loads it. It starts as
// wait_directly and is never set to null, so run_blocking_wait calls it without a check.
std::atomic<BlockingWait> installed_blocking_wait{&wait_directly};

// Every recorder that exists, for stop_all_recordings. The handler holds a recorder
// alive (its own reference) while it stops it.
std::mutex recorders_mutex;
std::vector<std::weak_ptr<AudioRecorder::Impl>> recorders;

#ifndef _WIN32
// The registry is whole in the child (no thread was changing it at the fork), and
// empty: the recorders it listed are the parent's, which the child's shutdown
// handler must not stop.
void lock_registry_for_fork() { recorders_mutex.lock(); }
void unlock_registry_in_parent() { recorders_mutex.unlock(); }
void empty_registry_in_child() {
    recorders.clear();
    recorders_mutex.unlock();
}
#endif

void register_recorder(const std::shared_ptr<AudioRecorder::Impl>& recorder) {
#ifndef _WIN32
    static const bool fork_handlers_installed [[maybe_unused]] =
        pthread_atfork(&lock_registry_for_fork, &unlock_registry_in_parent, &empty_registry_in_child) == 0;
#endif
    std::lock_guard<std::mutex> lock(recorders_mutex);
    recorders.push_back(recorder);
}

[[noreturn]] void throw_inherited() {
    throw std::runtime_error(
        "This recorder was made by the process this one was forked from, and records there: "
        "make a new recorder in this process");
}

// Expired entries go in the same sweep as the recorder being removed.
void unregister_recorder(const AudioRecorder::Impl* recorder) {
    std::lock_guard<std::mutex> lock(recorders_mutex);
    recorders.erase(std::remove_if(recorders.begin(), recorders.end(),
                                   [recorder](const std::weak_ptr<AudioRecorder::Impl>& entry) {
                                       auto alive = entry.lock();
                                       return !alive || alive.get() == recorder;
                                   }),
                    recorders.end());
}

// Length of the well-formed UTF-8 sequence at `at` (0 when there is none).
std::size_t utf8_sequence_length(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // Leads 0xC0 and 0xC1 fall through to the rejection below: they could only be overlong forms
    // of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A smaller second byte would be an overlong form of a code point below U+0800. The 0xF0
        // limit below does the same for U+10000, and 0xF4 stops at U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // counts as malformed.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

// Copies well-formed UTF-8 unchanged and writes every other byte, and NUL, as a \x escape. The
// bytes 61 FF 62 become a\xffb, with the escape spelled out as four characters.
std::string path_for_message(const std::string& path) {
    std::string shown;
    shown.reserve(path.size());
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = path[at] == '\0' ? 0 : utf8_sequence_length(path, at);
        if (length == 0) {
            // Backslash, x, two hex digits and the terminator. The unsigned cast below keeps a
            // negative char from being sign-extended to eight digits.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(path[at]));
            shown += escaped;
            // Only one byte is skipped, so the next is judged afresh: E2 82 41 gives two escapes
            // and then A.
            ++at;
        } else {
            shown.append(path, at, length);
            at += length;
        }
    }
    return shown;
}

// Collects strong references under the mutex but stops the recorders after releasing it, so
// creating or destroying other recorders is not held up meanwhile. The references keep each Impl
// alive even if its handle is destroyed during the stop.
void stop_all_recordings() {
    std::vector<std::shared_ptr<AudioRecorder::Impl>> running;
    {
        std::lock_guard<std::mutex> lock(recorders_mutex);
        for (const auto& entry : recorders) {
            auto recorder = entry.lock();
            if (recorder && recorder->has_recording_to_stop()) {
                running.push_back(std::move(recorder));
            }
        }
    }
    for (const auto& recorder : running) recorder->stop_if_running();
}

void set_blocking_wait(BlockingWait blocking_wait) {
    // Null reinstalls the direct wait.
    installed_blocking_wait.store(blocking_wait ? blocking_wait : &wait_directly);
}

void run_blocking_wait(void (*wait)(void*), void* context) { installed_blocking_wait.load()(wait, context); }

AudioRecorder::Impl::Impl(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels,
                          CaptureSource source)
    : output_path_(output_path),
      source_(std::move(source)),
      requested_sample_rate_(sample_rate),
      requested_channels_(channels),
      fork_generation_(kelvane::fork_generation()) {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (result == S_OK || result == S_FALSE) {
        com_initialized_ = true;
    } else if (FAILED(result) && result != RPC_E_CHANGED_MODE) {
        throw std::runtime_error("Failed to initialize COM");
    }
}

bool AudioRecorder::Impl::inherited() const { return fork_generation_ != kelvane::fork_generation(); }

// Whoever drops the last reference ends here: the handle after shut_down, the
// shutdown handler, or the capture thread after a hand-over. Only members are left.
AudioRecorder::Impl::~Impl() = default;

// The order matters: the recording ends before its interfaces go, and they are released before
// CoUninitialize. A stop that throws does not skip the release.
void AudioRecorder::Impl::shut_down() {
    RecorderLifecycle::OperationLock lock(lifecycle_, false);
    if (has_recording_to_stop()) {
        try {
            stop_locked();
        } catch (...) {
            // A stop on destruction has nobody to report to.
        }
    }
    release_interfaces();
    if (com_initialized_) {
        CoUninitialize();
        com_initialized_ = false;
    }
}

// Checks again under the lifecycle lock, as the recording may have ended since stop_all_recordings
// selected it. The lock is taken inside the try, so a failure there is swallowed too.
void AudioRecorder::Impl::stop_if_running() {
    if (on_capture_thread()) return;  // its own capture thread cannot wait for itself
    try {
        RecorderLifecycle::OperationLock lock(lifecycle_);
        if (has_recording_to_stop()) stop_locked();
    } catch (...) {
        // Nobody is left to report to.
    }
}

void AudioRecorder::Impl::release_interfaces() {
    auto release = [](auto*& pointer) {
        if (pointer) {
            pointer->Release();
            pointer = nullptr;
        }
    };
    {
        std::lock_guard<std::mutex> lock(application_stream_count_mutex_);
        application_stream_count_.reset();
    }
    release(render_client_);
    release(render_audio_client_);
    release(capture_client_);
    release(audio_client_);
    release(device_);
    release(device_enumerator_);
    if (capture_event_) {
        CloseHandle(capture_event_);
        capture_event_ = nullptr;
    }
}

AudioRecorder::AudioRecorder(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels)
    : AudioRecorder(output_path, sample_rate, channels, CaptureSource{}) {}

// Registration follows construction, so an Impl whose constructor throws never enters the
// registry.
AudioRecorder::AudioRecorder(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels,
                             CaptureSource source)
    : impl_(std::make_shared<Impl>(output_path, sample_rate, channels, std::move(source))) {
    register_recorder(impl_);
}

AudioRecorder::~AudioRecorder() {
    if (impl_->inherited()) {
        // Its members would close the parent's file (flushing what the parent has
        // buffered into it) and release the parent's streams: it is left as it is.
        new std::shared_ptr<Impl>(std::move(impl_));
        return;
    }
    unregister_recorder(impl_.get());
    if (impl_->on_capture_thread()) {
        Impl* recorder = impl_.get();
        recorder->hand_over_to_capture_thread(std::move(impl_));
        return;
    }
    impl_->shut_down();
}

void AudioRecorder::start() { start(SampleCallback()); }

void AudioRecorder::start(SampleCallback callback) {
    if (impl_->inherited()) throw_inherited();
    impl_->start(std::move(callback));
}

std::string AudioRecorder::stop() {
    if (impl_->inherited()) throw_inherited();
    return impl_->stop();
}

// Nothing records for an inherited recorder in this process.
bool AudioRecorder::is_recording() const { return !impl_->inherited() && impl_->is_recording(); }

std::optional<std::uint32_t> AudioRecorder::application_streams() const { return impl_->application_streams(); }

std::optional<std::uint32_t> AudioRecorder::Impl::application_streams() const {
    std::lock_guard<std::mutex> lock(application_stream_count_mutex_);
    if (!application_stream_count_ || !is_recording()) return std::nullopt;
    return application_stream_count_->load();
}

}  // namespace kelvane
