// The capture thread: polls the capture client, converts each packet to float
// samples, hands them to the sample callback and to the WAV writer.
#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "audio_recorder_impl.h"
#include "sample_conversion.h"

namespace kelvane {

bool is_float_format(const WAVEFORMATEX& format) {
    return format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT || format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ||
           (format.wBitsPerSample == 32 && format.wFormatTag != WAVE_FORMAT_PCM);
}

namespace {

// Converts `count` samples of a packet into floats. Formats that cannot be read give
// zeros, so the recording keeps its timing.
void convert_packet(const BYTE* data, std::size_t count, const WAVEFORMATEX& format, bool is_float, float* out) {
    namespace cv = conversion;
    const WORD bits = format.wBitsPerSample;
    if (is_float) {
        if (bits == 32) return cv::copy_float(data, out, count);
        if (bits == 64) return cv::float64_to_float(data, out, count);
    } else if (bits == 16) {
        return cv::pcm16_to_float(data, out, count);
    } else if (bits == 32) {
        return cv::pcm32_to_float(data, out, count);
    } else if (format.wFormatTag == WAVE_FORMAT_PCM && bits == 8) {
        return cv::pcm8_to_float(data, out, count);
    } else if (format.wFormatTag == WAVE_FORMAT_PCM && bits == 24) {
        return cv::pcm24_to_float(data, out, count);
    }
    std::fill(out, out + count, 0.0f);
}

void report_packet_failure(const char* detail) {
    std::cerr << "Failed to process packet: " << detail << std::endl;
}

}  // namespace

void AudioRecorder::Impl::process_packet(const BYTE* data, UINT32 frames, const WAVEFORMATEX& format, bool is_float,
                                         bool is_silent) {
    if (!is_recording_.load()) return;

    const UINT32 sample_count = frames * static_cast<UINT32>(channels_);
    float* samples = packet_samples_.at_least(sample_count);
    if (is_silent) {
        std::fill(samples, samples + sample_count, 0.0f);
    } else {
        convert_packet(data, sample_count, format, is_float, samples);
    }

    // A callback that fails must not cost the file its audio: the packet is written
    // first, then the failure goes on to the capture thread, which reports it.
    std::exception_ptr callback_failure;
    if (sample_callback_ && is_recording_.load()) {
        try {
            sample_callback_(samples, sample_count, channels_, static_cast<double>(sample_rate_));
        }
#if defined(__GLIBCXX__)
        catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must unwind
        }
#endif
        catch (...) {
            callback_failure = std::current_exception();
        }
    }

    write_wav_samples(samples, sample_count);

    if (callback_failure) std::rethrow_exception(callback_failure);
}

void AudioRecorder::Impl::capture_loop(WAVEFORMATEX format) {
    // Callbacks that call this recorder's stop or start are recognised by this mark.
    CaptureThreadMark mark(this);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    const bool is_float = is_float_format(format);

    while (is_recording_.load()) {
        Sleep(5);

        UINT32 next_packet_frames = 0;
        if (FAILED(capture_client_->GetNextPacketSize(&next_packet_frames))) {
            std::cerr << "Failed to get packet size" << std::endl;
            return;
        }

        while (next_packet_frames != 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (FAILED(capture_client_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) {
                std::cerr << "Failed to get buffer" << std::endl;
                break;
            }

            if (frames > 0 && is_recording_.load()) {
                const bool is_silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
                if (is_silent || data) {
                    // Nothing a packet's processing throws may end the thread or the
                    // process: it is reported and the next packet follows.
                    try {
                        process_packet(is_silent ? nullptr : data, frames, format, is_float, is_silent);
                    }
#if defined(__GLIBCXX__)
                    catch (abi::__forced_unwind&) {
                        throw;
                    }
#endif
                    catch (const std::exception& error) {
                        report_packet_failure(error.what());
                    } catch (...) {
                        report_packet_failure("unknown exception");
                    }
                }
            }

            capture_client_->ReleaseBuffer(frames);

            if (FAILED(capture_client_->GetNextPacketSize(&next_packet_frames))) break;
        }
    }
}

}  // namespace kelvane
