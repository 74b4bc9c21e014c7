// The source a capture session records, opened: the device (or the per-application
// client), an audio client initialized for events, its capture client and its event,
// and, where a loopback capture needs one (Windows), the silent stream that keeps it
// delivering while nothing plays. Opening tells what failed and why, in the session's terms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "application_stream_count.h"
#include "audio_platform.h"
#include "audio_recorder.h"
#include "com_reference.h"
#include "default_device_watcher.h"
#include "mix_format.h"
#include "sample_format.h"

namespace kelvane {

struct SourceFormat {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
};

// Why opening failed: the reason ("server-lost", "device-lost", "stalled",
// "open-failed"), the platform's code when it gave one, and what could not be done.
struct OpenFailure {
    std::string reason;
    bool has_code = false;
    HRESULT code = S_OK;
    std::string what;
};

// The reason a platform code stands for.
const char* reason_of(HRESULT code);

class SessionSource {
public:
    // Opens and starts `source` on the calling thread, which must be in COM's
    // multithreaded apartment and stay the only one to use the source. `wanted` is the
    // format a reopened source must deliver (the session's, which the platform then
    // converts to when the device's differs); null takes the device's mix format.
    // `delivery_period`, when nonzero, is how often the stream should hand its
    // recording over (see SessionSettings). Null with `failure` set when it cannot be
    // opened. A source of the default output or input calls `default_changed`, if
    // given, when the platform tells that another device became the default (from
    // whatever thread it tells on), until it is destroyed.
    static std::unique_ptr<SessionSource> open(const CaptureSource& source, const SourceFormat* wanted,
                                               std::chrono::milliseconds delivery_period, OpenFailure* failure,
                                               std::function<void()> default_changed = nullptr);
    // Releases everything (which ends the streams).
    ~SessionSource();
    SessionSource(const SessionSource&) = delete;
    SessionSource& operator=(const SessionSource&) = delete;

    IAudioCaptureClient* capture_client() const { return capture_client_.pointer; }
    // Signalled when a packet is ready.
    HANDLE event() const { return event_; }
    PacketConversion to_float() const { return to_float_; }
    const SourceFormat& format() const { return format_; }
    // How many of the application's streams are recorded now: null unless the source
    // is an application and the platform counts them.
    const platform::ApplicationStreamCount& application_streams() const { return application_streams_; }

private:
    SessionSource() = default;
    bool open_endpoint(const CaptureSource& source, EDataFlow flow, OpenFailure* failure);
    bool open_application(const CaptureSource& source, const SourceFormat* wanted,
                          std::chrono::milliseconds delivery_period, OpenFailure* failure);
    bool initialize(const CaptureSource& source, const SourceFormat* wanted, std::chrono::milliseconds delivery_period,
                    OpenFailure* failure);
    void start_silent_stream();

    ComReference<IMMDeviceEnumerator> enumerator_;
    std::unique_ptr<DefaultDeviceWatcher> watcher_;  // on enumerator_
    ComReference<IMMDevice> device_;
    ComReference<IAudioClient> audio_client_;
    ComReference<IAudioCaptureClient> capture_client_;
    ComReference<IAudioClient> render_audio_client_;
    ComReference<IAudioRenderClient> render_client_;
    HANDLE event_ = nullptr;
    MixFormat device_format_;  // the device's mix format (the silent stream plays it)
    PacketConversion to_float_ = nullptr;
    SourceFormat format_;
    platform::ApplicationStreamCount application_streams_;
};

}  // namespace kelvane
