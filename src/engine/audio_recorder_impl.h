// The recorder's state and operations. Internal to the engine (and its tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "application_stream_count.h"
#include "audio_platform.h"
#include "audio_recorder.h"
#include "mix_format.h"
#include "recorder_lifecycle.h"
#include "reused_buffer.h"
#include "sample_format.h"
#include "wav_writer.h"

namespace kelvane {

class RecorderSeam;

class AudioRecorder::Impl {
public:
    Impl(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels,
         CaptureSource source = {});
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Each takes the operation lock (waiting with the host's lock given up), except on
    // this recorder's own capture thread (recorder_lifecycle.h has the rules).
    void start(SampleCallback callback);
    std::string stop();
    bool is_recording() const { return lifecycle_.is_recording(); }
    // See AudioRecorder::application_streams.
    std::optional<std::uint32_t> application_streams() const;
    // A recording runs, or a stop has begun and not finished.
    bool has_recording_to_stop() const { return lifecycle_.has_recording_to_stop(); }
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

    // The capture thread's body, reading the device's samples with `to_float`, and
    // its per-packet work.
    void capture_loop(PacketConversion to_float);
    void process_packet(const BYTE* data, UINT32 frames, PacketConversion to_float, bool is_silent);

    // The WAV file, under file_mutex_.
    bool begin_wav_file();
    void write_wav_samples(const float* samples, UINT32 count);
    void finalize_wav_file();

    void release_interfaces();

    // True when the calling thread is this recorder's capture thread, inside its loop.
    bool on_capture_thread() const { return lifecycle_.on_capture_thread(); }

    // True in a process forked from the one that made this recorder: its thread, its
    // connection and its file belong to that process, and nothing here may touch them.
    bool inherited() const;

private:
    // The tests' and benchmarks' one way to the state below (tests/support).
    friend class RecorderSeam;

    void start_locked(SampleCallback& callback);
    // Opens the audio client of the source (device_ and audio_client_, or the
    // activated per-application client) and initializes it; returns the format it
    // delivers and whether the source needs the silent stream.
    MixFormat open_source(bool* plays_silence);
    MixFormat open_endpoint(EDataFlow flow);
    MixFormat open_application();
    // The second stream, which plays one buffer of silence into the device; failures
    // leave it out silently.
    void start_silent_stream(const WAVEFORMATEX* mix_format);
    std::string stop_locked();
    // Stops both streams, finalizes the file, releases the interfaces and clears the
    // pending stop.
    void finish_stop();
    void join_capture_thread();
    bool file_write_failed();

    std::string output_path_;
    const CaptureSource source_;
    std::int32_t requested_sample_rate_;
    std::int32_t requested_channels_;
    std::unique_ptr<std::thread> capture_thread_;
    SampleCallback sample_callback_;
    IMMDeviceEnumerator* device_enumerator_ = nullptr;
    IMMDevice* device_ = nullptr;
    IAudioClient* audio_client_ = nullptr;
    IAudioCaptureClient* capture_client_ = nullptr;
    IAudioClient* render_audio_client_ = nullptr;
    IAudioRenderClient* render_client_ = nullptr;
    // The event a per-application client signals; the capture loop polls instead.
    HANDLE capture_event_ = nullptr;
    // The output file; file_mutex_ guards every use of it (the capture thread writes
    // while start and stop may run on other threads).
    WavWriter output_file_;
    std::mutex file_mutex_;
    std::int32_t sample_rate_ = 0;  // set by start from the mix format
    std::int32_t channels_ = 0;
    bool com_initialized_ = false;
    // The per-application client's count of the streams it records, while it is open;
    // guarded by its own mutex, as it is read from any thread.
    platform::ApplicationStreamCount application_stream_count_;
    mutable std::mutex application_stream_count_mutex_;
    // The forks between the loading of the engine and the making of this recorder.
    const unsigned fork_generation_;

    RecorderLifecycle lifecycle_;
    // Set on the capture thread by hand_over_to_capture_thread; only that thread uses it.
    std::shared_ptr<Impl> handed_over_owner_;

    // The capture thread's float samples of the current packet.
    ReusedBuffer<float> packet_samples_;
};

// The output path as error messages show it: NUL and bytes that are not UTF-8 are
// written as \xNN, so that the whole path comes through any C-string or UTF-8 reader.
std::string path_for_message(const std::string& path);

// The capture thread's pause before each poll of the device.
constexpr DWORD capture_poll_interval_ms = 5;

// Creates the capture thread; replaceable so that tests can make creation fail.
using CaptureThreadFactory = std::unique_ptr<std::thread> (*)(AudioRecorder::Impl* recorder,
                                                             PacketConversion to_float);
CaptureThreadFactory set_capture_thread_factory(CaptureThreadFactory factory);

// How long start waits for the system to complete a per-application activation (10 s);
// replaceable so that a test of one that never completes need not wait that long.
// Returns the one it replaces.
std::chrono::milliseconds set_activation_timeout(std::chrono::milliseconds timeout);

}  // namespace kelvane
