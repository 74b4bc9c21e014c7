// The one way tests and benchmarks reach a recorder's state: what start would have
// set, the flag the capture thread follows, the interfaces it holds and its output
// file's counters. Everything else goes through the recorder's own operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio_recorder_impl.h"

namespace kelvane {

class RecorderSeam {
public:
    explicit RecorderSeam(AudioRecorder& recorder) : impl_(recorder.impl()) {}
    explicit RecorderSeam(AudioRecorder::Impl& impl) : impl_(impl) {}

    // The constructor's arguments, as kept.
    const std::string& output_path() const { return impl_.output_path_; }
    std::int32_t requested_sample_rate() const { return impl_.requested_sample_rate_; }
    std::int32_t requested_channels() const { return impl_.requested_channels_; }
    bool com_initialized() const { return impl_.com_initialized_; }
    void set_output_path(std::string path) { impl_.output_path_ = std::move(path); }

    // What start takes from the device's mix format, for a recorder driven without it.
    void set_device_format(std::int32_t sample_rate, std::int32_t channels) {
        impl_.sample_rate_ = sample_rate;
        impl_.channels_ = channels;
    }
    std::int32_t sample_rate() const { return impl_.sample_rate_; }
    std::int32_t channels() const { return impl_.channels_; }

    // The flag the capture thread and the packet work follow; start and stop set it.
    void set_recording(bool recording) {
        if (recording) {
            impl_.lifecycle_.begin_recording();
        } else {
            impl_.lifecycle_.begin_stop();
            impl_.lifecycle_.end_stop();
        }
    }
    void set_callback(SampleCallback callback) { impl_.sample_callback_ = std::move(callback); }
    bool has_callback() const { return static_cast<bool>(impl_.sample_callback_); }
    bool has_capture_thread() const { return impl_.capture_thread_ != nullptr; }

    struct Interfaces {
        IMMDeviceEnumerator* device_enumerator;
        IMMDevice* device;
        IAudioClient* audio_client;
        IAudioCaptureClient* capture_client;
        IAudioClient* render_audio_client;
        IAudioRenderClient* render_client;
    };
    Interfaces interfaces() const {
        return {impl_.device_enumerator_, impl_.device_,       impl_.audio_client_,
                impl_.capture_client_,    impl_.render_audio_client_, impl_.render_client_};
    }

    // Records from a capture stream that the caller opened and started, as start does
    // with the loopback stream: the recorder takes over one reference to each client
    // and runs its capture thread with the conversion for `format`; stop ends it.
    void record_from(IAudioClient* audio_client, IAudioCaptureClient* capture_client, const WAVEFORMATEX* format) {
        impl_.audio_client_ = audio_client;
        impl_.capture_client_ = capture_client;
        impl_.lifecycle_.begin_recording();
        const PacketConversion to_float = sample_format_of(format).to_float;
        AudioRecorder::Impl* impl = &impl_;
        impl_.capture_thread_ = std::make_unique<std::thread>([impl, to_float] { impl->capture_loop(to_float); });
    }

    // The output file.
    bool file_is_open() {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        return impl_.output_file_.is_open();
    }
    bool file_write_failed() {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        return impl_.output_file_.write_failed();
    }
    std::uint32_t data_bytes_written() {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        return impl_.output_file_.data_bytes();
    }
    // Hands what the writer holds to the system, so that the file's size shows it.
    void flush_file() {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        impl_.output_file_.flush();
    }
    // Moves the data counter, so that a test reaches the size limit without writing
    // gigabytes.
    void set_data_bytes_written(std::uint32_t bytes) {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        impl_.output_file_.data_bytes_written_ = bytes;
    }
    // Data bytes between refreshes of the header on disk (about a second of audio
    // from the open on).
    void set_header_refresh_bytes(std::uint32_t bytes) {
        std::lock_guard<std::mutex> lock(impl_.file_mutex_);
        impl_.output_file_.header_refresh_bytes_ = bytes;
    }

private:
    AudioRecorder::Impl& impl_;
};

}  // namespace kelvane
