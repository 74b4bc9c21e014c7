// The recorder's output file: its WAV writer, used under file_mutex_. The capture
// thread writes each packet; start opens the file before that thread exists and stop
// finishes it after the thread has ended, so the lock is never contended in a normal
// recording, but it keeps every use of the stream apart whatever the order of calls.
#include <mutex>

#include "audio_recorder_impl.h"

namespace kelvane {

bool AudioRecorder::Impl::begin_wav_file() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    return output_file_.open(output_path_, channels_, sample_rate_);
}

void AudioRecorder::Impl::write_wav_samples(const float* samples, UINT32 count) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    output_file_.write(samples, count);
}

void AudioRecorder::Impl::finalize_wav_file() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    output_file_.finish();
}

bool AudioRecorder::Impl::file_write_failed() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    return output_file_.write_failed();
}

}  // namespace kelvane
