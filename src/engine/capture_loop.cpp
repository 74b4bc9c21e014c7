// The capture thread: polls the capture client, converts each packet to float
// samples with the conversion start resolved for the device's format, hands them to
// the sample callback and to the WAV file.
#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "audio_recorder_impl.h"

namespace kelvane {

namespace {

void report_packet_failure(const char* detail) {
    std::cerr << "Failed to process packet: " << detail << std::endl;
}

}  // namespace

void AudioRecorder::Impl::process_packet(const BYTE* data, UINT32 frames, PacketConversion to_float,
                                         bool is_silent) {
    if (!lifecycle_.is_recording()) return;

    const UINT32 sample_count = frames * static_cast<UINT32>(channels_);
    float* samples = packet_samples_.at_least(sample_count);
    if (is_silent) {
        std::fill(samples, samples + sample_count, 0.0f);
    } else {
        to_float(data, samples, sample_count);
    }

    // A callback that fails must not cost the file its audio: the packet is written
    // first, then the failure goes on to the capture thread, which reports it.
    std::exception_ptr callback_failure;
    if (sample_callback_ && lifecycle_.is_recording()) {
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

void AudioRecorder::Impl::capture_loop(PacketConversion to_float) {
    // Callbacks that call this recorder's stop or start are recognised by this mark.
    RecorderLifecycle::CaptureThreadMark mark(lifecycle_);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);

    while (lifecycle_.is_recording()) {
        Sleep(capture_poll_interval_ms);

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

            if (frames > 0 && lifecycle_.is_recording()) {
                const bool is_silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
                if (is_silent || data) {
                    // Nothing a packet's processing throws may end the thread or the
                    // process: it is reported and the next packet follows.
                    try {
                        process_packet(is_silent ? nullptr : data, frames, to_float, is_silent);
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
