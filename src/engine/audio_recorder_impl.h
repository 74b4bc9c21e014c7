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

    // Each takes the operation lock (waiting with the host's lock given up), except on
    // this recorder's own capture thread.
    void start(SampleCallback callback);
    std::string stop();
    bool is_recording() const { return is_recording_.load(); }
    // The destruction steps, run by the handle: a running recording is stopped, the
    // interfaces are released and COM is left.
    void shut_down();
    // Stops the recording if one runs or a stop is unfinished; drops what it throws.
    void stop_if_running();

    // The handle was destroyed on this recorder's own capture thread (a callback
    // dropped the last reference): the recording is stopped and the thread, which
    // cannot join itself, finishes the stop when its loop has ended and drops `owner`.
    void hand_over_to_capture_thread(std::shared_ptr<Impl> owner);
    // Run by the capture thread after its loop.
    void finish_handed_over_stop();

    // The capture thread's body and its per-packet work.
    void capture_loop(WAVEFORMATEX format);
    void process_packet(const BYTE* data, UINT32 frames, const WAVEFORMATEX& format, bool is_float, bool is_silent);

    // The WAV file.
    bool begin_wav_file();
    void write_wav_samples(const float* samples, UINT32 count);
    void finalize_wav_file();

    void release_interfaces();

    // True when the calling thread is this recorder's capture thread, inside its loop.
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

    // Serialises start, stop and destruction of this recorder. Waits that may give up
    // poll it with try_lock (the sanitizers do not follow every timed lock).
    std::mutex operation_mutex_;
    // A stop has begun and not finished: the capture thread, the streams and the file
    // are left to the next stop, start or destruction. Set by stop (also one that ran
    // on the capture thread itself, without the operation lock).
    std::atomic<bool> stop_pending_{false};
    // A thread holding the operation lock is waiting for the capture thread to end.
    std::atomic<bool> joining_capture_thread_{false};
    // Some write, flush, seek or close of the current output file failed.
    bool file_write_failed_ = false;
    // The data chunk reached the largest size a WAV header can describe.
    bool file_size_limit_reached_ = false;
    // Data bytes that the header on disk describes; it is brought up to date about
    // once a second of audio, so that a killed process leaves a readable file.
    std::uint32_t data_bytes_in_header_ = 0;
    std::uint32_t header_refresh_bytes_ = 0;
    // Set on the capture thread by hand_over_to_capture_thread; only that thread uses it.
    std::shared_ptr<Impl> handed_over_owner_;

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
    void start_locked(SampleCallback& callback);
    std::string stop_locked();
    void finish_stop();
    void join_capture_thread();
    void refresh_wav_header();
    void describe_what_reached_the_file();
};

// Takes a recorder's operation lock for its lifetime. When the lock is busy it waits
// through the installed BlockingWait. A capture thread waiting for another recorder
// gives up (std::system_error, resource_deadlock_would_occur) once its own recorder
// is being stopped by a thread that holds that recorder's lock: that thread waits for
// this one, and the lock it wants may be held by a thread waiting in turn for the
// first (callables acting on each other's recorders).
class OperationLock {
public:
    explicit OperationLock(AudioRecorder::Impl& recorder, bool may_give_up = true);
    ~OperationLock() { recorder_.operation_mutex_.unlock(); }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

private:
    AudioRecorder::Impl& recorder_;
};

// Marks the calling thread as `recorder`'s capture thread while it lives.
class CaptureThreadMark {
public:
    explicit CaptureThreadMark(const AudioRecorder::Impl* recorder);
    ~CaptureThreadMark();
    CaptureThreadMark(const CaptureThreadMark&) = delete;
    CaptureThreadMark& operator=(const CaptureThreadMark&) = delete;

private:
    const AudioRecorder::Impl* previous_;
};

// The error of a thread that would wait for itself, directly or through others.
[[noreturn]] void throw_deadlock_avoided();

// The output path as error messages show it: NUL and bytes that are not UTF-8 are
// written as \xNN, so that the whole path comes through any C-string or UTF-8 reader.
std::string path_for_message(const std::string& path);

// Runs a wait through the installed BlockingWait.
void run_blocking_wait(void (*wait)(void* context), void* context);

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
