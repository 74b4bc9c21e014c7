// Starting and stopping a recording.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "audio_recorder_impl.h"

namespace kelvane {

namespace {

// Start lets the capture thread run this long before it starts the silent stream.
constexpr DWORD silent_stream_delay_ms = 100;
// Stop gives the capture thread this long to see the cleared flag, and then this long
// again before it joins the thread.
constexpr DWORD stop_settle_ms = 50;
constexpr DWORD join_delay_ms = 10;

std::unique_ptr<std::thread> create_capture_thread(AudioRecorder::Impl* recorder, PacketConversion to_float) {
    return std::make_unique<std::thread>([recorder, to_float] {
        recorder->capture_loop(to_float);
        recorder->finish_handed_over_stop();
    });
}

std::atomic<CaptureThreadFactory> capture_thread_factory{&create_capture_thread};

}  // namespace

CaptureThreadFactory set_capture_thread_factory(CaptureThreadFactory factory) {
    return capture_thread_factory.exchange(factory ? factory : &create_capture_thread);
}

void AudioRecorder::Impl::hand_over_to_capture_thread(std::shared_ptr<Impl> owner) {
    // As a stop begins; whoever holds the operation lock now sees a pending stop, and
    // so does finish_handed_over_stop.
    lifecycle_.begin_stop();
    // COM was joined on the constructing thread; leaving it here would unbalance this one.
    com_initialized_ = false;
    handed_over_owner_ = std::move(owner);
}

void AudioRecorder::Impl::finish_handed_over_stop() {
    std::shared_ptr<Impl> owner = std::move(handed_over_owner_);
    if (!owner) return;
    // A thread that holds the operation lock and waits for this one finishes the stop
    // itself; any other holder is waited for.
    if (!lifecycle_.lock_for_hand_over()) return;
    if (capture_thread_ && capture_thread_->joinable()) capture_thread_->detach();
    capture_thread_.reset();
    if (lifecycle_.is_stopping()) finish_stop();
    lifecycle_.unlock_after_hand_over();
    // `owner` goes last: the recorder may be deleted here, on its own capture thread.
}

void AudioRecorder::Impl::start(SampleCallback callback) {
    if (on_capture_thread()) {
        // A callback starting its own recorder: refused while it records, and a
        // pending stop cannot be finished here (it would join this very thread).
        if (lifecycle_.is_recording()) throw std::runtime_error("Already recording");
        throw_deadlock_avoided();
    }
    RecorderLifecycle::OperationLock lock(lifecycle_);
    start_locked(callback);
    // `callback` now holds the callable that was installed before; it is destroyed
    // once the lock is released.
}

void AudioRecorder::Impl::start_locked(SampleCallback& callback) {
    if (lifecycle_.is_recording()) throw std::runtime_error("Already recording");

    // A stop that could not finish (it ran on the capture thread) is finished first.
    if (lifecycle_.is_stopping()) {
        join_capture_thread();
        finish_stop();
    }

    // Moved into place: no copy of a callable that may need the host's lock to copy.
    std::swap(sample_callback_, callback);

    // Whatever an earlier failed start left behind is given back before anything new
    // is acquired.
    release_interfaces();
    {
        std::lock_guard<std::mutex> lock(file_mutex_);
        output_file_.close();
    }

    HRESULT result = kelvane::platform::create_instance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                        interface_id<IMMDeviceEnumerator>(),
                                                        reinterpret_cast<void**>(&device_enumerator_));
    if (FAILED(result)) throw std::runtime_error("Failed to create device enumerator");

    bool plays_silence = false;
    MixFormat mix_format = open_source(&plays_silence);
    sample_rate_ = static_cast<std::int32_t>(mix_format->nSamplesPerSec);
    channels_ = mix_format->nChannels;

    // The size itself is not needed: a client that cannot tell it is refused.
    UINT32 buffer_frames = 0;
    if (FAILED(audio_client_->GetBufferSize(&buffer_frames))) throw std::runtime_error("Failed to get buffer size");

    if (FAILED(audio_client_->GetService(interface_id<IAudioCaptureClient>(),
                                         reinterpret_cast<void**>(&capture_client_)))) {
        throw std::runtime_error("Failed to get capture client");
    }

    if (!output_path_.empty() && !begin_wav_file()) {
        throw std::runtime_error("Failed to open output file: " + path_for_message(output_path_));
    }

    if (FAILED(audio_client_->Start())) throw std::runtime_error("Failed to start audio client");

    // Set before the thread exists: the loop ends at once when it finds the flag clear.
    lifecycle_.begin_recording();
    capture_thread_ = capture_thread_factory.load()(this, sample_format_of(mix_format.get()).to_float);

    if (plays_silence) {
        Sleep(silent_stream_delay_ms);
        start_silent_stream(mix_format.get());
    }
}

// On Windows a loopback capture delivers nothing while nothing plays; the silence
// makes the device play from the start.
void AudioRecorder::Impl::start_silent_stream(const WAVEFORMATEX* mix_format) {
    if (FAILED(device_->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&render_audio_client_)))) {
        render_audio_client_ = nullptr;
        return;
    }
    if (FAILED(render_audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, platform::reference_time_per_second, 0,
                                                mix_format, nullptr)) ||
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
        if (!has_recording_to_stop()) throw std::runtime_error("Not currently recording");
        lifecycle_.begin_stop();
        Sleep(stop_settle_ms);
        throw_deadlock_avoided();
    }
    RecorderLifecycle::OperationLock lock(lifecycle_);
    return stop_locked();
}

std::string AudioRecorder::Impl::stop_locked() {
    if (!has_recording_to_stop()) throw std::runtime_error("Not currently recording");

    // Until every step below has run, a later stop, start or destruction finishes it.
    lifecycle_.begin_stop();
    Sleep(stop_settle_ms);
    join_capture_thread();
    finish_stop();

    if (file_write_failed()) {
        throw std::runtime_error("Failed to write output file: " + path_for_message(output_path_));
    }
    return output_path_;
}

void AudioRecorder::Impl::join_capture_thread() {
    if (!capture_thread_) return;
    if (capture_thread_->joinable()) {
        Sleep(join_delay_ms);
        lifecycle_.join(*capture_thread_);
    }
    capture_thread_.reset();
}

void AudioRecorder::Impl::finish_stop() {
    if (audio_client_) audio_client_->Stop();
    if (render_audio_client_) render_audio_client_->Stop();
    finalize_wav_file();
    release_interfaces();
    lifecycle_.end_stop();
}

}  // namespace kelvane
