// Opening the audio client of what a recorder captures: the one place where the kind
// of source is chosen. Every kind ends with an initialized audio client whose capture
// client the loop reads the same way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "audio_recorder_impl.h"
#include "com_reference.h"
#include "wide_text.h"

namespace kelvane {

namespace {

// How long the system may take to complete a per-application activation.
std::atomic<std::chrono::milliseconds::rep> activation_timeout_ms{10000};

// What the system answers when it has no per-application capture: no such virtual
// device (HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND), or no
// activation function at all.
constexpr auto file_not_found = static_cast<HRESULT>(0x80070002u);
constexpr auto path_not_found = static_cast<HRESULT>(0x80070003u);

bool means_not_offered(HRESULT result) {
    return result == E_NOTIMPL || result == file_not_found || result == path_not_found;
}

std::string hresult_text(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Receives the completion of an asynchronous activation, on whatever thread the
// system completes it (agile: it may be called from any apartment).
class ActivationCompletion final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (!result) return E_POINTER;
        if (IsEqualGUID(iid, interface_id<IUnknown>()) ||
            IsEqualGUID(iid, interface_id<IActivateAudioInterfaceCompletionHandler>())) {
            *result = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        } else if (IsEqualGUID(iid, interface_id<IAgileObject>())) {
            *result = static_cast<IAgileObject*>(this);
        } else {
            *result = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG remaining = references_.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completed_ = true;
        }
        completed_signal_.notify_all();
        return S_OK;
    }

    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return completed_signal_.wait_for(lock, std::chrono::milliseconds(activation_timeout_ms.load()),
                                          [this] { return completed_; });
    }

private:
    ~ActivationCompletion() = default;

    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable completed_signal_;
    bool completed_ = false;
};

MixFormat float_format(WORD channels, DWORD rate) {
    MixFormat format(static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX))));
    if (!format) throw std::bad_alloc();
    format->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format->nChannels = channels;
    format->nSamplesPerSec = rate;
    format->wBitsPerSample = 32;
    format->nBlockAlign = static_cast<WORD>(channels * 4);
    format->nAvgBytesPerSec = rate * format->nBlockAlign;
    format->cbSize = 0;
    return format;
}

}  // namespace

std::chrono::milliseconds set_activation_timeout(std::chrono::milliseconds timeout) {
    return std::chrono::milliseconds(activation_timeout_ms.exchange(timeout.count()));
}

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

    platform::AudioClientActivationParams parameters{};
    parameters.type = platform::AudioClientActivationType::process_loopback;
    parameters.process_loopback.target_process_id = source_.process_id;
    parameters.process_loopback.mode = platform::ProcessLoopbackMode::include_target_process_tree;
    PROPVARIANT activation{};
    activation.vt = VT_BLOB;
    activation.blob.cbSize = sizeof parameters;
    activation.blob.pBlobData = reinterpret_cast<BYTE*>(&parameters);

    ActivationCompletion* completion = new ActivationCompletion();
    ComReference<IActivateAudioInterfaceCompletionHandler> handler(completion);
    ComReference<IActivateAudioInterfaceAsyncOperation> operation;
    HRESULT started = platform::activate_audio_interface(
        reinterpret_cast<LPCWSTR>(platform::process_loopback_device_path), interface_id<IAudioClient>(), &activation,
        completion, &operation.pointer);
    HRESULT activated = started;
    ComReference<IUnknown> activated_interface;
    if (SUCCEEDED(started)) {
        if (!operation.pointer || !completion->wait()) {
            throw std::runtime_error("Failed to activate per-application capture: the system did not answer");
        }
        if (FAILED(operation.pointer->GetActivateResult(&activated, &activated_interface.pointer))) {
            activated = E_FAIL;
        }
    }
    if (means_not_offered(activated)) {
        throw std::runtime_error("Failed to activate per-application capture: the system offers none");
    }
    if (FAILED(activated) || !activated_interface.pointer ||
        FAILED(activated_interface.pointer->QueryInterface(interface_id<IAudioClient>(),
                                                           reinterpret_cast<void**>(&audio_client_)))) {
        audio_client_ = nullptr;
        throw std::runtime_error("Failed to activate per-application capture (" + hresult_text(activated) + ")");
    }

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
