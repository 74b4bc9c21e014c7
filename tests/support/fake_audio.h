// A scriptable fake of the platform's audio operations, installed as the class
// factory and the audio-interface activator while a FakeAudio object lives. It serves
// one default render endpoint with a mix format chosen by the test (or a list of
// endpoints of both flows, with ids, names and defaults), per-application activation,
// a queue of capture packets, failure injection per operation and call number, a log
// of every call, and live reference counts. Endpoints can be plugged in and unplugged,
// become the default and be invalidated, which the clients registered for endpoint
// notifications are told of and the endpoint's audio clients feel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"

namespace kelvane::fake {

// The operations that can fail or be hooked.
enum class Op {
    CoCreateInstance,
    GetDefaultAudioEndpoint,
    Activate,
    GetMixFormat,
    Initialize,
    GetBufferSize,
    GetService,
    Start,
    Stop,
    GetNextPacketSize,
    CaptureGetBuffer,
    CaptureReleaseBuffer,
    RenderGetBuffer,
    RenderReleaseBuffer,
    SetEventHandle,
    EnumAudioEndpoints,
    GetDevice,
    OpenPropertyStore,
    GetValue,
    ActivateAudioInterface,  // the activator itself
    GetActivateResult,
    RegisterEndpointNotificationCallback,
    UnregisterEndpointNotificationCallback,
};

// What GetDevice and GetDefaultAudioEndpoint answer for an endpoint that is not there.
constexpr HRESULT fake_not_found = static_cast<HRESULT>(0x80070490u);

const char* op_name(Op op);

struct Packet {
    std::vector<std::uint8_t> bytes;  // the packet's data
    UINT32 frames = 0;
    DWORD flags = 0;
    bool null_data = false;  // GetBuffer hands out a null data pointer
    // What GetBuffer gives as the device position and the performance-counter time
    // (100-ns units) of the packet's first frame; 0 as a capture client that does not
    // tell them.
    UINT64 device_position = 0;
    UINT64 qpc_position = 0;
};

// An endpoint of the script. Its device objects are named "device(<id>)#<n>".
struct Endpoint {
    std::u16string id;
    std::u16string name;  // empty: the property store has no name for it
    EDataFlow flow = eRender;
    std::vector<std::uint8_t> mix_format;
    DWORD state = DEVICE_STATE_ACTIVE;  // only active endpoints are listed and can be activated
};

// When the per-application activation calls the completion handler.
enum class Completion {
    before_return,        // on the calling thread, before the activator returns
    from_another_thread,  // on a thread of its own, once the activator has returned
    never,
};

struct ActivationScript {
    Completion completion = Completion::before_return;
    HRESULT activate_result = S_OK;  // what GetActivateResult reports (no interface when failed)
};

// What the activator was given.
struct ActivationCall {
    std::u16string device_path;
    IID iid{};
    WORD value_type = 0;
    std::vector<std::uint8_t> blob;  // the value's blob, copied
    bool handler_is_agile = false;   // the handler answers QueryInterface(IAgileObject)
    std::thread::id calling_thread;
    std::thread::id completing_thread;  // default-constructed until completed
    bool completed_before_return = false;
};

struct InitializeCall {
    std::string client;  // "audio_client_1" or "audio_client_2"
    AUDCLNT_SHAREMODE share_mode;
    DWORD stream_flags;
    REFERENCE_TIME buffer_duration;
    REFERENCE_TIME periodicity;
    WAVEFORMATEX format;
    bool session_guid_null;
};

// Mix format blocks (header plus extension) for common device formats.
std::vector<std::uint8_t> format_block(WORD tag, WORD channels, DWORD rate, WORD bits);
std::vector<std::uint8_t> extensible_format_block(WORD channels, DWORD rate, WORD bits, WORD sub_format_tag);

class FakeAudio {
public:
    FakeAudio();  // installs the fake; only one may exist at a time
    ~FakeAudio();

    FakeAudio(const FakeAudio&) = delete;
    FakeAudio& operator=(const FakeAudio&) = delete;

    // ---- Script --------------------------------------------------------------------
    void set_mix_format(std::vector<std::uint8_t> block);  // default: float, 2 channels, 48 kHz
    void set_render_buffer_frames(UINT32 frames);           // default: 48000
    // Queues a packet and signals the events that live audio clients were given
    // (SetEventHandle), as a device signals its client's event when data is ready.
    void queue_packet(Packet packet);
    // Signals those events without a packet, as a device does when it goes away.
    void signal_events();
    // Replaces the one default render endpoint with these endpoints (both flows, in
    // the order listed); `default_output` and `default_input` are ids (empty: none).
    void set_endpoints(std::vector<Endpoint> endpoints, std::u16string default_output, std::u16string default_input);
    void script_activation(ActivationScript script);
    // Call `nth` (counted from 1 per operation) of `op` fails with `result`;
    // nth 0 makes every call fail.
    void fail(Op op, int nth = 0, HRESULT result = E_FAIL);
    // Runs `hook` with the call number at the start of every call of `op`, on the
    // calling thread, before the fake answers it.
    void on_call(Op op, std::function<void(int call)> hook);

    // Endpoint changes, told to the registered notification clients on the calling
    // thread before these return (Core Audio tells them on a thread of its own). Each
    // does one thing, as the system tells of one thing at a time: unplugging the
    // default output does not choose another default, a test says which.
    //
    // The default endpoint of `flow` becomes `id` (empty: none): OnDefaultDeviceChanged
    // for eConsole, eMultimedia and eCommunications, in that order.
    void change_default_endpoint(EDataFlow flow, std::u16string id);
    // The endpoint goes to `state` (DEVICE_STATE_NOTPRESENT, a device taken away;
    // DEVICE_STATE_UNPLUGGED, a jack emptied): it is no longer listed, its devices'
    // Activate fails and every audio, capture and render client made on it so far fails
    // with AUDCLNT_E_DEVICE_INVALIDATED. Told: OnDeviceStateChanged.
    void unplug_endpoint(const std::u16string& id, DWORD state = DEVICE_STATE_NOTPRESENT);
    // An unplugged endpoint comes back, active (OnDeviceStateChanged), or a new one is
    // added at the end of the list (OnDeviceAdded). Clients made on it before it was
    // unplugged stay invalid.
    void plug_endpoint(Endpoint endpoint);
    // The audio, capture and render clients made so far on the endpoint fail with
    // AUDCLNT_E_DEVICE_INVALIDATED (its format was changed, another program took it);
    // it stays listed, new clients work, nothing is told. An empty id names the one
    // default render endpoint of an unscripted fake, and per-application clients.
    void invalidate_endpoint(const std::u16string& id);

    // ---- Observation ------------------------------------------------------------------
    std::vector<std::string> calls() const;  // "object.Method" in call order
    std::vector<std::string> calls_except_polling() const;  // without the capture client's calls
    int call_count(Op op) const;
    // Names of the objects, in the order in which their last reference went.
    std::vector<std::string> destroyed() const;
    // Objects that still hold references, by name.
    std::vector<std::string> alive() const;
    // Release calls made on objects that had no reference left.
    int over_releases() const;
    std::vector<InitializeCall> initialize_calls() const;
    // The bytes of the render buffer when it was handed back, and its frame count.
    std::vector<std::uint8_t> released_render_bytes() const;
    UINT32 released_render_frames() const;
    std::size_t packets_left() const;
    // The event handles given to SetEventHandle, in call order.
    std::vector<HANDLE> event_handles() const;
    std::vector<ActivationCall> activation_calls() const;
    // The notification clients registered now, in the order of registration; each is
    // held (one reference) until it is unregistered.
    std::vector<IMMNotificationClient*> notification_clients() const;
    // Waits for the completions delivered from threads of their own to finish (each
    // then has given back what it held).
    void join_completion_threads();
    // Waits until every queued packet was released (or the timeout passed).
    bool wait_until_drained(int timeout_ms) const;

    // ---- Used by the fake's objects -------------------------------------------------------
    struct Object;
    HRESULT enter(const std::string& object, Op op);
    HRESULT create(REFCLSID clsid, DWORD context, REFIID iid, void** result);
    void note_release(Object& object, ULONG remaining, bool over_release);
    // Objects of an endpoint (its device, audio clients and render client) carry its id.
    Object* make_object(const std::string& kind, const std::u16string& endpoint_id = {});
    // Names a made object after its kind and keeps it, with one reference.
    Object* adopt_object(std::unique_ptr<Object> object, const std::string& kind);
    HRESULT activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                     IActivateAudioInterfaceCompletionHandler* handler,
                     IActivateAudioInterfaceAsyncOperation** operation);
    const Endpoint* find_endpoint(const std::u16string& id) const;  // under mutex_
    Endpoint* find_endpoint(const std::u16string& id);              // under mutex_
    // Whether an audio, capture or render client was made before its endpoint's last
    // invalidation.
    bool invalidated(const Object& object) const;
    HRESULT register_notification_client(IMMNotificationClient* client);
    HRESULT unregister_notification_client(IMMNotificationClient* client);
    // Calls `notify` on each registered client that is still registered when its turn comes.
    void tell_clients(const std::function<void(IMMNotificationClient*)>& notify);
    void signal_client_events();                                    // under mutex_
    // The mix format of `endpoint_id`'s device (empty: the default render endpoint's).
    std::vector<std::uint8_t> mix_format_of(const std::u16string& endpoint_id) const;  // under mutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable drained_;
    std::vector<std::uint8_t> mix_format_;
    UINT32 render_buffer_frames_ = 48000;
    std::deque<Packet> packets_;
    std::unique_ptr<Packet> packet_out_;  // handed out by GetBuffer, awaiting ReleaseBuffer
    std::vector<std::uint8_t> render_buffer_;
    std::vector<std::uint8_t> released_render_bytes_;
    UINT32 released_render_frames_ = 0;
    std::map<Op, std::map<int, HRESULT>> failures_;  // call number (0: all) -> result
    std::map<Op, std::function<void(int)>> hooks_;
    std::map<Op, int> call_counts_;
    std::vector<std::string> calls_;
    std::vector<std::string> destroyed_;
    std::map<std::string, int> live_references_;
    std::map<std::string, int> kinds_made_;
    std::vector<InitializeCall> initialize_calls_;
    int over_releases_ = 0;
    bool has_endpoints_ = false;
    std::vector<Endpoint> endpoints_;
    std::u16string default_output_;
    std::u16string default_input_;
    std::vector<HANDLE> event_handles_;
    std::map<std::string, HANDLE> client_events_;  // the last event each audio client was given
    ActivationScript activation_script_;
    std::vector<ActivationCall> activation_calls_;
    std::vector<std::thread> completion_threads_;
    // Handlers of activations that never complete, held as the system would.
    std::vector<IActivateAudioInterfaceCompletionHandler*> pending_handlers_;
    std::map<std::u16string, int> invalidations_;  // by endpoint id
    // Held while clients are told, so that unregistering waits for a callback under
    // way; recursive, so a client may unregister from its own callback.
    mutable std::recursive_mutex notification_mutex_;
    std::vector<IMMNotificationClient*> notification_clients_;  // under notification_mutex_
    std::vector<std::unique_ptr<Object>> objects_;  // kept until the fake goes
    kelvane::platform::ClassFactory previous_factory_;
    kelvane::platform::AudioInterfaceActivator previous_activator_;
};

}  // namespace kelvane::fake
