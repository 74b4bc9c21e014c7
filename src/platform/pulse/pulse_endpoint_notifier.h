// Tells an enumerator's IMMNotificationClient objects of the server's endpoint changes,
// from the connection's subscription events:
// - a sink, or a source that is not a monitor, that appears: OnDeviceAdded, then
//   OnDeviceStateChanged(DEVICE_STATE_ACTIVE);
// - one that goes: OnDeviceStateChanged(DEVICE_STATE_NOTPRESENT), then OnDeviceRemoved
//   (the server keeps nothing of a device that went: one that comes back, such as a
//   headset plugged in again, appears anew under the same id);
// - a new default sink or source: OnDefaultDeviceChanged for each role that
//   GetDefaultAudioEndpoint answers for that flow (eConsole for eRender; every role for
//   eCapture), with a null id when the flow has no default endpoint (no sink, or the
//   default source is a monitor).
// OnPropertyValueChanged is never called: the server reports that a device changed,
// not what, and its volume changes far more often than its name.
//
// The connection has no thread of its own, so the clients are called on whichever
// thread iterates its loop (a capture client's GetNextPacketSize or GetBuffer, or any
// call of the enumerator, its devices or their clients that waits for the server),
// inside that call, with the connection's lock held. A client must therefore not call
// into the platform from a callback (but for unregistering), nor wait there for a
// thread that may be calling it: it notes what happened and returns, as Core Audio
// also asks. Nothing is told after the connection has failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pulse_connection.h"
#include "pulse_endpoint_description.h"
#include "wide_text.h"

namespace kelvane::platform::pulse {

class EndpointNotifier final : private SubscriptionListener {
public:
    // Subscribes to the server's sink, source and server events and learns its
    // endpoints and defaults, waiting for the answers (so it must not be called from a
    // callback). AUDCLNT_E_SERVICE_NOT_RUNNING when the connection is gone or the
    // server does not answer.
    static HRESULT start(std::shared_ptr<PulseConnection> connection, std::unique_ptr<EndpointNotifier>* notifier);

    // Stops: no client is called after it, and each one still registered is released.
    ~EndpointNotifier();
    EndpointNotifier(const EndpointNotifier&) = delete;
    EndpointNotifier& operator=(const EndpointNotifier&) = delete;

    // Takes a reference to `client` until it is removed. E_INVALIDARG when it is already
    // registered.
    HRESULT add_client(IMMNotificationClient* client);
    // Once this returns, `client` is not called again (a callback under way on another
    // thread has returned) and its reference is released. May be called from one of
    // the client's own callbacks. HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when it is not
    // registered.
    HRESULT remove_client(IMMNotificationClient* client);

private:
    struct KnownEndpoint {
        std::uint32_t index;
        EndpointFlow flow;
        WideText id;
    };

    EndpointNotifier(std::shared_ptr<PulseConnection> connection, pa_context* context);

    void on_server_event(pa_subscription_event_type_t event, std::uint32_t index) override;
    // Keeps a request under way, so that it can be cancelled when the notifier goes;
    // forgets those that have finished.
    void track(pa_operation* request);

    // What the answers teach: `tell` is false while learning what there already is.
    void learn_endpoint(EndpointFlow flow, std::uint32_t index, const char* name, bool tell);
    void forget_endpoint(EndpointFlow flow, std::uint32_t index);
    void learn_defaults(const pa_server_info& info, bool tell);
    // Works out the default endpoints from the server's default names and the
    // endpoints known; tells of those that changed.
    void update_defaults(bool tell);
    // The id an endpoint of `flow` named `name` is known by; empty when none is.
    WideText known_id(EndpointFlow flow, const std::string& name) const;

    // Calls `notify` on each client still registered when its turn comes.
    template <class Notify>
    void tell_clients(Notify notify);

    static void on_sink_listed(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void on_sink_added(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void on_source_listed(pa_context*, const pa_source_info* info, int eol, void* self);
    static void on_source_added(pa_context*, const pa_source_info* info, int eol, void* self);
    static void on_defaults_learned(pa_context*, const pa_server_info* info, void* self);
    static void on_defaults_changed(pa_context*, const pa_server_info* info, void* self);

    const std::shared_ptr<PulseConnection> connection_;
    pa_context* const context_;  // the connection's, used only under its lock
    // All below are guarded by the connection's lock.
    std::vector<IMMNotificationClient*> clients_;  // each holds a reference
    std::vector<pa_operation*> requests_;
    std::vector<KnownEndpoint> endpoints_;  // sinks and sources that are not monitors
    std::string default_sink_name_;         // as the server last named them
    std::string default_source_name_;
    WideText default_output_;  // the default endpoints' ids as last told; empty: none
    WideText default_input_;
    bool out_of_memory_ = false;  // an answer could not be kept while learning
};

}  // namespace kelvane::platform::pulse
