// The recorder's state and operations. Internal to the engine (and its tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_platform.h"
#include "audio_recorder.h"

namespace kelvane {

class AudioRecorder::Impl {
public:
    Impl(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels);
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void start(SampleCallback callback);
    std::string stop();
    bool is_recording() const { return is_recording_.load(); }

    // The capture thread's body and its per-packet work.
    void capture_loop(WAVEFORMATEX format);
    void process_packet(const BYTE* data, UINT32 frames, const WAVEFORMATEX& format, bool is_float, bool is_silent);

    // The WAV file.
    bool begin_wav_file();
    void write_wav_samples(const float* samples, UINT32 count);
    void finalize_wav_file();

    void release_interfaces();

    // True when the calling thread is this recorder's capture thread.
    bool on_capture_thread() const;

    std::string output_path_;
    std::int32_t requested_sample_rate_;
    std::int32_t requested_channels_;
    std::atomic<bool> is_recording_{false};
    std::unique_ptr<std::thread> capture_thread_;
    SampleCallback sample_callback_;
    IMMDeviceEnumerator* device_enumerator_ = nullptr;
    IMMDevice* device_ = nullptr;
    IAudioClient* audio_client_ = nullptr;
    IAudioCaptureClient* capture_client_ = nullptr;
    IAudioClient* render_audio_client_ = nullptr;
    IAudioRenderClient* render_client_ = nullptr;
    std::ofstream output_file_;
    std::mutex file_mutex_;
    std::uint32_t data_bytes_written_ = 0;
    std::int32_t sample_rate_ = 0;  // set by start from the mix format
    std::int32_t channels_ = 0;
    bool com_initialized_ = false;

    // A stop whose join failed (it ran on the capture thread itself) left the thread,
    // the streams and the file to a later stop, start or destruction.
    bool stop_pending_ = false;
    // Some write, flush, seek or close of the current output file failed.
    bool file_write_failed_ = false;
    // The data chunk reached the largest size a WAV header can describe.
    bool file_size_limit_reached_ = false;
    // The recorder was destroyed by its own capture thread, which deletes it when its
    // loop has ended.
    bool delete_after_capture_ = false;

    // Storage that the capture thread reuses from packet to packet, so that a packet
    // costs no heap work once the largest one so far has been seen: its float samples,
    // and (under file_mutex_) their 16-bit form for the file.
    template <class Sample>
    struct ReusedBuffer {
        std::unique_ptr<Sample[]> data;
        std::size_t capacity = 0;
        Sample* at_least(std::size_t count) {
            if (count > capacity) {
                data.reset(new Sample[count]);
                capacity = count;
            }
            return data.get();
        }
    };
    ReusedBuffer<float> packet_samples_;
    ReusedBuffer<std::int16_t> file_samples_;

private:
    void finish_stop();
    void join_capture_thread();
    void check_file_stream();
};

// Runs a wait through the installed BlockingWait.
void run_blocking_wait(void (*wait)(void* context), void* context);

// Destruction of a recorder on its own capture thread (a callback dropped the last
// reference): the thread cannot join itself, so it is detached and deletes the
// recorder once its loop has ended.
void hand_over_to_capture_thread(AudioRecorder::Impl* recorder);

// The classification of a device format that the capture thread makes once: true when
// the samples are read as floats.
bool is_float_format(const WAVEFORMATEX& format);

// The largest number of data bytes a WAV header can describe (the RIFF size, data
// size + 36, must fit in 32 bits).
constexpr std::uint32_t max_wav_data_bytes = 4294967259u;

// Creates the capture thread; replaceable so that tests can make creation fail.
using CaptureThreadFactory = std::unique_ptr<std::thread> (*)(AudioRecorder::Impl* recorder, WAVEFORMATEX format);
CaptureThreadFactory set_capture_thread_factory(CaptureThreadFactory factory);

}  // namespace kelvane
