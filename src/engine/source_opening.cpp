// Opening the audio client of what a recorder captures: the one place where the kind
// of source is chosen. Every kind ends with an initialized audio client whose capture
// client the loop reads the same way.
#include <stdexcept>
#include <string>

#include "audio_recorder_impl.h"
#include "process_loopback_activation.h"
#include "wide_text.h"

namespace kelvane {

MixFormat AudioRecorder::Impl::open_source(bool* plays_silence) {
    *plays_silence = false;
    if (source_.kind == CaptureSource::Kind::application) return open_application();

    const bool output = source_.kind == CaptureSource::Kind::output;
    MixFormat mix_format = open_endpoint(output ? eRender : eCapture);
    const DWORD flags = output ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
    if (FAILED(audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, platform::reference_time_per_second, 0,
                                         mix_format.get(), nullptr))) {
        throw std::runtime_error(output ? "Failed to initialize audio client (loopback mode)"
                                        : "Failed to initialize audio client (capture mode)");
    }
    // A loopback capture delivers nothing while nothing plays; an input always runs.
    *plays_silence = output;
    return mix_format;
}

// Sets device_ and audio_client_ to the chosen or default endpoint of `flow` and
// returns its mix format.
MixFormat AudioRecorder::Impl::open_endpoint(EDataFlow flow) {
    if (source_.device_id.empty()) {
        if (FAILED(device_enumerator_->GetDefaultAudioEndpoint(flow, eConsole, &device_))) {
            throw std::runtime_error(flow == eRender ? "Failed to get default audio device"
                                                     : "Failed to get default input device");
        }
    } else if (FAILED(device_enumerator_->GetDevice(platform::wide_from_utf8(source_.device_id).c_str(), &device_))) {
        throw std::runtime_error("Failed to get audio device: " + source_.device_id);
    }

    if (FAILED(device_->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(&audio_client_)))) {
        throw std::runtime_error("Failed to activate audio client");
    }

    WAVEFORMATEX* mix_format_block = nullptr;
    if (FAILED(audio_client_->GetMixFormat(&mix_format_block))) throw std::runtime_error("Failed to get mix format");
    return MixFormat(mix_format_block);
}

// The per-application client cannot tell a mix format: it is given float samples at
// the output's rate and channel count, and the system converts what the application
// plays.
MixFormat AudioRecorder::Impl::open_application() {
    MixFormat output_format = open_endpoint(eRender);
    audio_client_->Release();
    audio_client_ = nullptr;
    MixFormat format = float_format(output_format->nChannels, output_format->nSamplesPerSec);

    activate_process_loopback(source_.process_id, &audio_client_);

    const DWORD flags =
        AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    if (FAILED(audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, platform::reference_time_per_second, 0,
                                         format.get(), nullptr))) {
        throw std::runtime_error("Failed to initialize audio client (per-application capture)");
    }
    {
        std::lock_guard<std::mutex> lock(application_stream_count_mutex_);
        application_stream_count_ = platform::application_stream_count(audio_client_);
    }
    // A client initialized for events will not start without an event to signal.
    capture_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!capture_event_ || FAILED(audio_client_->SetEventHandle(capture_event_))) {
        throw std::runtime_error("Failed to initialize audio client (per-application capture)");
    }
    return format;
}

}  // namespace kelvane
