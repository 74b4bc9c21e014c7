/*
 * Opens and starts a shared-mode, event-driven WASAPI recording stream for an input, an output's
 * loopback or one application. Opening runs in stages on one object: the enumerator first, then an
 * endpoint with its client and mix format, then initialize, which sets up the stream and starts
 * it. An application takes a detour: the default output only lends its rate and channel count, and
 * its client is replaced by a process loopback one. A stage that fails fills the OpenFailure and
 * returns false, and destroying the half-opened object gives back what it had acquired.
 */
#include "session_source.h"

#include <cstring>
#include <stdexcept>

#include "process_loopback_activation.h"
#include "wide_text.h"

namespace kelvane {

namespace {

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): a server that takes connections but does not answer.
constexpr HRESULT timed_out = static_cast<HRESULT>(0x800705B4u);

OpenFailure failure_of(HRESULT code, std::string what) {
    return OpenFailure{reason_of(code), true, code, std::move(what)};
}

// Sample width and encoding are left out on purpose, since to_float_ copes with them: a 16-bit
// device at 48000 Hz stereo matches a wanted 48000/2 and is recorded in its own format.
bool same_shape(const WAVEFORMATEX& format, const SourceFormat& wanted) {
    return static_cast<std::int32_t>(format.nSamplesPerSec) == wanted.sample_rate &&
           static_cast<std::int32_t>(format.nChannels) == wanted.channels;
}

}  // namespace

// Codes without a case of their own, success codes included, come out as "open-failed".
const char* reason_of(HRESULT code) {
    if (code == AUDCLNT_E_SERVICE_NOT_RUNNING) return "server-lost";
    if (code == AUDCLNT_E_DEVICE_INVALIDATED) return "device-lost";
    if (code == timed_out) return "stalled";
    return "open-failed";
}

std::unique_ptr<SessionSource> SessionSource::open(const CaptureSource& source, const SourceFormat* wanted,
                                                   std::chrono::milliseconds delivery_period, OpenFailure* failure,
                                                   std::function<void()> default_changed) {
    // The constructor is private, so std::make_unique could not call it. Ownership starts here so
    // that each early return runs the destructor.
    std::unique_ptr<SessionSource> opened(new SessionSource());
    HRESULT created = platform::create_instance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                interface_id<IMMDeviceEnumerator>(),
                                                reinterpret_cast<void**>(&opened->enumerator_.pointer));
    if (FAILED(created)) {
        // Cleared so that whatever the failed call left in the out pointer is not taken for a held
        // reference.
        opened->enumerator_.pointer = nullptr;
        *failure = failure_of(created, "no audio service answered");
        return nullptr;
    }
    // The && binds tighter than the ?:, so initialize here belongs to the endpoint branch alone;
    // open_application calls it itself.
    const bool ok = source.kind == CaptureSource::Kind::application
                        ? opened->open_application(source, wanted, delivery_period, failure)
                        : opened->open_endpoint(source, source.kind == CaptureSource::Kind::output ? eRender : eCapture,
                                                failure) &&
                              opened->initialize(source, wanted, delivery_period, failure);
    if (!ok) return nullptr;
    // Registered last, so a failed opening never leaves a callback behind. A device chosen by id
    // is not watched, because a change of default does not concern it.
    if (default_changed && source.kind != CaptureSource::Kind::application && source.device_id.empty()) {
        opened->watcher_ = DefaultDeviceWatcher::watch(
            opened->enumerator_.pointer, source.kind == CaptureSource::Kind::output ? eRender : eCapture,
            std::move(default_changed));
    }
    return opened;
}

SessionSource::~SessionSource() {
    // Released, the streams end without a Stop, which would wait for an answer that a
    // stalled server never gives. The interfaces go before the event they may signal,
    // and the watcher before them all: it may reopen the source.
    watcher_.reset();
    // Each service interface goes before the client it came from. event_ is still null when
    // opening failed before the event was made.
    render_client_.reset();
    render_audio_client_.reset();
    capture_client_.reset();
    audio_client_.reset();
    if (event_) CloseHandle(event_);
}

// On success device_, audio_client_ and device_format_ are set, with the client activated but not
// yet initialized. The flow only picks the default device and the wording of its failure; a device
// id is looked up without it.
bool SessionSource::open_endpoint(const CaptureSource& source, EDataFlow flow, OpenFailure* failure) {
    HRESULT found = source.device_id.empty()
                        ? enumerator_.pointer->GetDefaultAudioEndpoint(flow, eConsole, &device_.pointer)
                        : enumerator_.pointer->GetDevice(platform::wide_from_utf8(source.device_id).c_str(),
                                                         &device_.pointer);
    if (FAILED(found)) {
        device_.pointer = nullptr;
        // Whatever the code, the device asked for is not there.
        *failure = OpenFailure{"device-lost", true, found,
                               source.device_id.empty()
                                   ? std::string(flow == eRender ? "there is no default output device"
                                                                 : "there is no default input device")
                                   : "the device " + source.device_id + " is not there"};
        return false;
    }
    HRESULT activated = device_.pointer->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                                  reinterpret_cast<void**>(&audio_client_.pointer));
    if (FAILED(activated)) {
        audio_client_.pointer = nullptr;
        *failure = failure_of(activated, "the device's audio client could not be activated");
        return false;
    }
    WAVEFORMATEX* mix_format = nullptr;
    HRESULT got_format = audio_client_.pointer->GetMixFormat(&mix_format);
    if (FAILED(got_format) || !mix_format) {
        *failure = failure_of(got_format, "the device did not tell its format");
        return false;
    }
    // GetMixFormat allocates the block and leaves freeing it to the caller; device_format_ takes
    // that over.
    device_format_.reset(mix_format);
    return true;
}

bool SessionSource::open_application(const CaptureSource& source, const SourceFormat* wanted,
                                     std::chrono::milliseconds delivery_period, OpenFailure* failure) {
    // The application is recorded at the rate and channel count of the default output
    // (a reopened one keeps those it had).
    CaptureSource output;
    if (!open_endpoint(output, eRender, failure)) return false;
    // The endpoint's client has served its purpose once the mix format is known. It must be
    // released before the next call writes another client into the same pointer, or its reference
    // would leak.
    audio_client_.reset();
    // This activation reports failure by throwing, so it is turned into an OpenFailure here, with
    // no platform code to pass on.
    try {
        activate_process_loopback(source.process_id, &audio_client_.pointer);
    } catch (const std::runtime_error& error) {
        *failure = OpenFailure{"open-failed", false, S_OK, error.what()};
        return false;
    }
    // The shape is always filled in for an application, which initialize relies on when it
    // dereferences wanted. A local is enough, as initialize keeps no pointer to it.
    const SourceFormat shape = wanted ? *wanted
                                      : SourceFormat{static_cast<std::int32_t>(device_format_->nSamplesPerSec),
                                                     static_cast<std::int32_t>(device_format_->nChannels)};
    return initialize(source, &shape, delivery_period, failure);
}

// Needs audio_client_ and device_format_ set. The order of calls is fixed by WASAPI: Initialize
// comes before SetEventHandle and GetService, and an event-driven client refuses to start without
// its event.
bool SessionSource::initialize(const CaptureSource& source, const SourceFormat* wanted,
                               std::chrono::milliseconds delivery_period, OpenFailure* failure) {
    const bool application = source.kind == CaptureSource::Kind::application;
    const bool loopback = source.kind != CaptureSource::Kind::input;
    // The device's own format when it fits; otherwise floats of the wanted shape,
    // which the platform converts the device's samples to.
    MixFormat converted;
    const WAVEFORMATEX* format = device_format_.get();
    // With a device at 44100/2 and a wanted 48000/2, the stream is opened as 48000/2 floats and
    // the conversion flag is added below. With wanted null, an endpoint keeps the device's format.
    if (application || (wanted && !same_shape(*device_format_, *wanted))) {
        try {
            converted = float_format(static_cast<WORD>(wanted->channels), static_cast<DWORD>(wanted->sample_rate));
        } catch (const std::bad_alloc&) {
            *failure = failure_of(E_OUTOFMEMORY, "no memory was left");
            return false;
        }
        format = converted.get();
    }
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (loopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    if (converted) flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    constexpr REFERENCE_TIME per_millisecond = platform::reference_time_per_second / 1000;
    // REFERENCE_TIME counts 100 ns units, so a delivery period of 20 ms becomes 200,000. Zero
    // leaves the period to the audio engine.
    const REFERENCE_TIME period = platform::shared_stream_takes_period ? delivery_period.count() * per_millisecond : 0;
    HRESULT initialized = audio_client_.pointer->Initialize(AUDCLNT_SHAREMODE_SHARED, flags,
                                                            platform::reference_time_per_second, period, format,
                                                            nullptr);
    if (FAILED(initialized)) {
        *failure = failure_of(initialized, "the device refused the recording stream");
        return false;
    }
    // Auto-reset and initially unsignalled: each signal releases one wait and needs no ResetEvent.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event_) {
        *failure = failure_of(E_OUTOFMEMORY, "no event could be made");
        return false;
    }
    HRESULT event_set = audio_client_.pointer->SetEventHandle(event_);
    if (FAILED(event_set)) {
        *failure = failure_of(event_set, "the device cannot signal its data");
        return false;
    }
    HRESULT got_service = audio_client_.pointer->GetService(interface_id<IAudioCaptureClient>(),
                                                            reinterpret_cast<void**>(&capture_client_.pointer));
    if (FAILED(got_service)) {
        capture_client_.pointer = nullptr;
        *failure = failure_of(got_service, "the device gave no capture client");
        return false;
    }
    // Resolved from the format the stream was opened with, which may be the converted one rather
    // than the device's. A format that no table row fits does not fail the opening; its samples
    // are read as zeros.
    to_float_ = sample_format_of(format).to_float;
    format_ = SourceFormat{static_cast<std::int32_t>(format->nSamplesPerSec), static_cast<std::int32_t>(format->nChannels)};
    if (application) application_streams_ = platform::application_stream_count(audio_client_.pointer);

    // An application source is left out because its device_ is merely the default output that lent
    // its shape.
    if (platform::loopback_needs_playing_stream && loopback && !application) start_silent_stream();
    HRESULT started = audio_client_.pointer->Start();
    if (FAILED(started)) {
        *failure = failure_of(started, "the recording stream did not start");
        return false;
    }
    return true;
}

// One buffer of silence, started at once; a failure leaves it out (the capture then
// delivers only while something else plays).
void SessionSource::start_silent_stream() {
    if (FAILED(device_.pointer->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(&render_audio_client_.pointer)))) {
        render_audio_client_.pointer = nullptr;
        return;
    }
    IAudioClient* client = render_audio_client_.pointer;
    UINT32 frames = 0;
    BYTE* buffer = nullptr;
    // The || chain stops at the first failure, and its order matters: GetBuffer needs both the
    // render client and the frame count obtained just before it.
    if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, platform::reference_time_per_second, 0,
                                  device_format_.get(), nullptr)) ||
        FAILED(client->GetService(interface_id<IAudioRenderClient>(),
                                  reinterpret_cast<void**>(&render_client_.pointer))) ||
        FAILED(client->GetBufferSize(&frames)) || FAILED(render_client_.pointer->GetBuffer(frames, &buffer))) {
        return;
    }
    // A buffer of no frames may come without memory.
    if (buffer) std::memset(buffer, 0, static_cast<std::size_t>(frames) * device_format_->nBlockAlign);
    // The silence is queued before the stream starts. Nothing refills the buffer afterwards, and
    // the result of Start is ignored because the capture can go on without this stream.
    if (SUCCEEDED(render_client_.pointer->ReleaseBuffer(frames, 0))) client->Start();
}

}  // namespace kelvane
