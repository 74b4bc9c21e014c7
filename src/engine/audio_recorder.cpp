// The recorder object: construction, destruction and the release of its interfaces.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio_recorder_impl.h"

namespace kelvane {

namespace {

void wait_directly(void (*wait)(void*), void* context) { wait(context); }

std::atomic<BlockingWait> installed_blocking_wait{&wait_directly};

// Every recorder that exists, for stop_all_recordings.
std::mutex recorders_mutex;
std::vector<AudioRecorder::Impl*> recorders;

void register_recorder(AudioRecorder::Impl* recorder) {
    std::lock_guard<std::mutex> lock(recorders_mutex);
    recorders.push_back(recorder);
}

void unregister_recorder(AudioRecorder::Impl* recorder) {
    std::lock_guard<std::mutex> lock(recorders_mutex);
    recorders.erase(std::remove(recorders.begin(), recorders.end(), recorder), recorders.end());
}

}  // namespace

void stop_all_recordings() {
    std::vector<AudioRecorder::Impl*> running;
    {
        std::lock_guard<std::mutex> lock(recorders_mutex);
        for (AudioRecorder::Impl* recorder : recorders) {
            if (recorder->is_recording() || recorder->stop_pending_) running.push_back(recorder);
        }
    }
    for (AudioRecorder::Impl* recorder : running) {
        try {
            recorder->stop();
        } catch (...) {
            // Nobody is left to report to.
        }
    }
}

void set_blocking_wait(BlockingWait blocking_wait) {
    installed_blocking_wait.store(blocking_wait ? blocking_wait : &wait_directly);
}

void run_blocking_wait(void (*wait)(void*), void* context) { installed_blocking_wait.load()(wait, context); }

AudioRecorder::Impl::Impl(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels)
    : output_path_(output_path), requested_sample_rate_(sample_rate), requested_channels_(channels) {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (result == S_OK || result == S_FALSE) {
        com_initialized_ = true;
    } else if (FAILED(result) && result != RPC_E_CHANGED_MODE) {
        throw std::runtime_error("Failed to initialize COM");
    }
    register_recorder(this);
}

AudioRecorder::Impl::~Impl() {
    unregister_recorder(this);
    if (is_recording_.load() || stop_pending_) {
        try {
            stop();
        } catch (...) {
            // A stop on destruction has nobody to report to.
        }
    }
    release_interfaces();
    if (com_initialized_) CoUninitialize();
}

void AudioRecorder::Impl::release_interfaces() {
    auto release = [](auto*& pointer) {
        if (pointer) {
            pointer->Release();
            pointer = nullptr;
        }
    };
    release(render_client_);
    release(render_audio_client_);
    release(capture_client_);
    release(audio_client_);
    release(device_);
    release(device_enumerator_);
}

bool AudioRecorder::Impl::on_capture_thread() const {
    return capture_thread_ && capture_thread_->get_id() == std::this_thread::get_id();
}

AudioRecorder::AudioRecorder(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels)
    : impl_(std::make_unique<Impl>(output_path, sample_rate, channels)) {}

AudioRecorder::~AudioRecorder() {
    if (impl_->on_capture_thread()) hand_over_to_capture_thread(impl_.release());
}

void AudioRecorder::start() { impl_->start(SampleCallback()); }

void AudioRecorder::start(SampleCallback callback) { impl_->start(std::move(callback)); }

std::string AudioRecorder::stop() { return impl_->stop(); }

bool AudioRecorder::is_recording() const { return impl_->is_recording(); }

}  // namespace kelvane
