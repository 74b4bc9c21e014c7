// The recorder handle: records the mix of the default playback device (or another
// source) into a 16-bit PCM WAV file and/or hands every captured block to a sample
// callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

// Receives one captured block on the capture thread: interleaved float samples (valid
// only during the call), the sample count (frames times channels), the channel count
// and the sample rate of the device's mix format.
using SampleCallback = std::function<void(const float* samples, std::size_t sample_count, int channels,
                                          double sample_rate)>;

// What a recorder captures.
struct CaptureSource {
    enum class Kind {
        output,       // the mix an output device plays (loopback)
        input,        // what an input device (a microphone) hears
        application,  // what one process and its descendants play
    };
    Kind kind = Kind::output;
    // The device's id (UTF-8); empty for the default device of its kind. For an
    // application, the output whose rate and channel count the recording takes.
    std::string device_id;
    std::uint32_t process_id = 0;  // the application's process
};

// Runs `wait` for the engine whenever it must block until the capture thread has
// ended. The default simply calls it; a host whose callbacks need a lock that the
// blocking thread may hold (an interpreter lock) installs one that gives the lock up
// around the wait.
using BlockingWait = void (*)(void (*wait)(void* context), void* context);
void set_blocking_wait(BlockingWait blocking_wait);

// Stops every recording that is running in this process, dropping what the stops
// throw. A host calls it before it shuts down, so that no capture thread is still
// delivering into it. Safe while other threads create, use and destroy recorders.
void stop_all_recordings();

// Start, stop and destruction of one recorder may be called from several threads at
// once: they take turns (each waits through the installed BlockingWait). The
// recorder's own capture thread, in its callback, never waits for them: its stop and
// start behave as when it is alone.
class AudioRecorder {
public:
    class Impl;

    // Records the default output, following it when the default changes.
    AudioRecorder(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels);
    AudioRecorder(const std::string& output_path, std::int32_t sample_rate, std::int32_t channels,
                  CaptureSource source);
    ~AudioRecorder();

    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    void start();
    void start(SampleCallback callback);
    std::string stop();
    bool is_recording() const;
    // How many of the application's streams are recorded now, while an application's
    // recording runs (0 while it plays nothing); none when the recorder records no
    // application, is not recording, or the system does not tell.
    std::optional<std::uint32_t> application_streams() const;

    Impl& impl() { return *impl_; }

private:
    // Shared only with the shutdown handler while it stops this recorder, and with the
    // capture thread when the recorder is destroyed from its own callback.
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane
