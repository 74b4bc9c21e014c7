// Starting and stopping a recording.
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "audio_recorder_impl.h"

namespace kelvane {

namespace {

constexpr REFERENCE_TIME one_second = 10000000;  // in 100-nanosecond units

struct MixFormatDeleter {
    void operator()(WAVEFORMATEX* format) const { CoTaskMemFree(format); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, MixFormatDeleter>;

std::unique_ptr<std::thread> create_capture_thread(AudioRecorder::Impl* recorder, WAVEFORMATEX format) {
    return std::make_unique<std::thread>([recorder, format] {
        recorder->capture_loop(format);
        recorder->finish_handed_over_stop();
    });
}

std::atomic<CaptureThreadFactory> capture_thread_factory{&create_capture_thread};

// The 18-byte head of the mix format that the capture thread works from. An
// extensible format whose samples are not 32 bits wide names its real encoding only
// in the sub-format, so its tag is resolved here to plain PCM or IEEE float.
WAVEFORMATEX capture_format_of(const WAVEFORMATEX* mix_format) {
    WAVEFORMATEX head;
    std::memcpy(&head, mix_format, sizeof head);
    if (head.wFormatTag == WAVE_FORMAT_EXTENSIBLE && head.wBitsPerSample != 32 &&
        head.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        GUID sub_format;
        std::memcpy(&sub_format, reinterpret_cast<const BYTE*>(mix_format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                    sizeof sub_format);
        // Sub-formats of plain wave tags are the tag followed by this fixed tail.
        static const BYTE base_tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        bool is_plain_tag = sub_format.Data2 == 0x0000 && sub_format.Data3 == 0x0010 &&
                            std::memcmp(sub_format.Data4, base_tail, sizeof base_tail) == 0;
        if (is_plain_tag && (sub_format.Data1 == WAVE_FORMAT_PCM || sub_format.Data1 == WAVE_FORMAT_IEEE_FLOAT)) {
            head.wFormatTag = static_cast<WORD>(sub_format.Data1);
        } else {
            head.wFormatTag = 0;  // unknown encoding: recorded as silence
        }
    }
    return head;
}

}  // namespace

CaptureThreadFactory set_capture_thread_factory(CaptureThreadFactory factory) {
    return capture_thread_factory.exchange(factory ? factory : &create_capture_thread);
}

void AudioRecorder::Impl::hand_over_to_capture_thread(std::shared_ptr<Impl> owner) {
    // The same flags as a stop; whoever holds the operation lock now sees a pending
    // stop, and so does finish_handed_over_stop.
    stop_pending_.store(true);
    is_recording_.store(false);
    // COM was joined on the constructing thread; leaving it here would unbalance this one.
    com_initialized_ = false;
    handed_over_owner_ = std::move(owner);
}

void AudioRecorder::Impl::finish_handed_over_stop() {
    std::shared_ptr<Impl> owner = std::move(handed_over_owner_);
    if (!owner) return;
    // A thread that holds the operation lock and waits for this one finishes the stop
    // itself; any other holder is waited for.
    while (!operation_mutex_.try_lock()) {
        if (joining_capture_thread_.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (capture_thread_ && capture_thread_->joinable()) capture_thread_->detach();
    capture_thread_.reset();
    if (stop_pending_.load()) {
        finish_stop();
        stop_pending_.store(false);
    }
    operation_mutex_.unlock();
    // `owner` goes last: the recorder may be deleted here, on its own capture thread.
}

void AudioRecorder::Impl::start(SampleCallback callback) {
    if (on_capture_thread()) {
        // A callback starting its own recorder: refused while it records, and a
        // pending stop cannot be finished here (it would join this very thread).
        if (is_recording_.load()) throw std::runtime_error("Already recording");
        throw_deadlock_avoided();
    }
    OperationLock lock(*this);
    start_locked(callback);
    // `callback` now holds the callable that was installed before; it is destroyed
    // once the lock is released.
}

void AudioRecorder::Impl::start_locked(SampleCallback& callback) {
    if (is_recording_.load()) throw std::runtime_error("Already recording");

    // A stop that could not finish (it ran on the capture thread) is finished first.
    if (stop_pending_.load()) {
        join_capture_thread();
        finish_stop();
        stop_pending_.store(false);
    }

    // Moved into place: no copy of a callable that may need the host's lock to copy.
    std::swap(sample_callback_, callback);

    // Whatever an earlier failed start left behind is given back before anything new
    // is acquired.
    release_interfaces();
    if (output_file_.is_open()) output_file_.close();

    HRESULT result = kelvane::platform::create_instance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                        interface_id<IMMDeviceEnumerator>(),
                                                        reinterpret_cast<void**>(&device_enumerator_));
    if (FAILED(result)) throw std::runtime_error("Failed to create device enumerator");

    if (FAILED(device_enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_))) {
        throw std::runtime_error("Failed to get default audio device");
    }

    if (FAILED(device_->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&audio_client_)))) {
        throw std::runtime_error("Failed to activate audio client");
    }

    WAVEFORMATEX* mix_format_block = nullptr;
    if (FAILED(audio_client_->GetMixFormat(&mix_format_block))) throw std::runtime_error("Failed to get mix format");
    MixFormat mix_format(mix_format_block);

    sample_rate_ = static_cast<std::int32_t>(mix_format->nSamplesPerSec);
    channels_ = mix_format->nChannels;

    if (FAILED(audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, one_second, 0,
                                         mix_format.get(), nullptr))) {
        throw std::runtime_error("Failed to initialize audio client (loopback mode)");
    }

    UINT32 capture_buffer_frames = 0;
    if (FAILED(audio_client_->GetBufferSize(&capture_buffer_frames))) {
        throw std::runtime_error("Failed to get buffer size");
    }

    if (FAILED(audio_client_->GetService(interface_id<IAudioCaptureClient>(),
                                         reinterpret_cast<void**>(&capture_client_)))) {
        throw std::runtime_error("Failed to get capture client");
    }

    if (!output_path_.empty() && !begin_wav_file()) {
        throw std::runtime_error("Failed to open output file: " + path_for_message(output_path_));
    }

    if (FAILED(audio_client_->Start())) throw std::runtime_error("Failed to start audio client");

    // Set before the thread exists: the loop ends at once when it finds the flag clear.
    is_recording_.store(true);
    capture_thread_ = capture_thread_factory.load()(this, capture_format_of(mix_format.get()));

    Sleep(100);

    // A second stream on the same device that plays one buffer of silence. Every
    // failure here is silent: the recording works without it.
    if (FAILED(device_->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&render_audio_client_)))) {
        render_audio_client_ = nullptr;
        return;
    }
    if (FAILED(render_audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, one_second, 0, mix_format.get(),
                                                nullptr)) ||
        FAILED(render_audio_client_->GetService(interface_id<IAudioRenderClient>(),
                                                reinterpret_cast<void**>(&render_client_)))) {
        render_client_ = nullptr;
        render_audio_client_->Release();
        render_audio_client_ = nullptr;
        return;
    }
    UINT32 render_buffer_frames = 0;
    render_audio_client_->GetBufferSize(&render_buffer_frames);
    BYTE* render_buffer = nullptr;
    if (SUCCEEDED(render_client_->GetBuffer(render_buffer_frames, &render_buffer))) {
        // A buffer of no frames may come without memory.
        if (render_buffer) {
            std::memset(render_buffer, 0, static_cast<std::size_t>(render_buffer_frames) * mix_format->nBlockAlign);
        }
        render_client_->ReleaseBuffer(render_buffer_frames, 0);
    }
    render_audio_client_->Start();
}

std::string AudioRecorder::Impl::stop() {
    if (on_capture_thread()) {
        // A callback stopping its own recorder: the recording stops, and the thread,
        // which cannot wait for itself, leaves the rest to a later stop, start or
        // destruction.
        if (!is_recording_.load() && !stop_pending_.load()) throw std::runtime_error("Not currently recording");
        stop_pending_.store(true);
        is_recording_.store(false);
        Sleep(50);
        throw_deadlock_avoided();
    }
    OperationLock lock(*this);
    return stop_locked();
}

std::string AudioRecorder::Impl::stop_locked() {
    if (!is_recording_.load() && !stop_pending_.load()) throw std::runtime_error("Not currently recording");

    // Until every step below has run, a later stop, start or destruction finishes it.
    stop_pending_.store(true);
    is_recording_.store(false);
    Sleep(50);
    join_capture_thread();
    finish_stop();
    stop_pending_.store(false);

    if (file_write_failed_) throw std::runtime_error("Failed to write output file: " + path_for_message(output_path_));
    return output_path_;
}

void AudioRecorder::Impl::join_capture_thread() {
    if (!capture_thread_) return;
    if (capture_thread_->joinable()) {
        Sleep(10);
        // A thread cannot wait for itself: the same system error std::thread::join
        // gives, raised without asking the platform to join the calling thread.
        if (on_capture_thread()) throw_deadlock_avoided();
        joining_capture_thread_.store(true);
        struct JoinFlag {
            std::atomic<bool>& flag;
            ~JoinFlag() { flag.store(false); }
        } joining{joining_capture_thread_};
        run_blocking_wait([](void* thread) { static_cast<std::thread*>(thread)->join(); }, capture_thread_.get());
    }
    capture_thread_.reset();
}

void AudioRecorder::Impl::finish_stop() {
    if (audio_client_) audio_client_->Stop();
    if (render_audio_client_) render_audio_client_->Stop();
    finalize_wav_file();
    release_interfaces();
}

}  // namespace kelvane
