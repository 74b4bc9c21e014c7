#include "pulse_endpoint_notifier.h"

#include <algorithm>
#include <new>

#include "pulse_endpoint_queries.h"

namespace kelvane::platform::pulse {

namespace {

EndpointNotifier* as_notifier(void* self) { return static_cast<EndpointNotifier*>(self); }

constexpr ERole every_role[] = {eConsole, eMultimedia, eCommunications};

}  // namespace

EndpointNotifier::EndpointNotifier(std::shared_ptr<PulseConnection> connection, pa_context* context)
    : connection_(std::move(connection)), context_(context) {}

HRESULT EndpointNotifier::start(std::shared_ptr<PulseConnection> connection,
                                std::unique_ptr<EndpointNotifier>* result) {
    result->reset();
    PulseConnection& server = *connection;
    MainloopLock lock(server);
    if (!server.ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::unique_ptr<EndpointNotifier> notifier;
    try {
        notifier.reset(new EndpointNotifier(std::move(connection), server.context(lock)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Subscribed first, then asked what there is: the server answers in order, so an
    // event that comes before an answer is already reflected in it, and one that comes
    // after is news.
    if (!server.add_subscription_listener(lock, notifier.get(),
                                          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                              PA_SUBSCRIPTION_MASK_SOURCE |
                                                                              PA_SUBSCRIPTION_MASK_SERVER))) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    pa_context* context = server.context(lock);
    void* self = notifier.get();
    if (!server.finish(lock, pa_context_get_sink_info_list(context, &EndpointNotifier::on_sink_listed, self)) ||
        !server.finish(lock, pa_context_get_source_info_list(context, &EndpointNotifier::on_source_listed, self)) ||
        !server.finish(lock, pa_context_get_server_info(context, &EndpointNotifier::on_defaults_learned, self))) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (notifier->out_of_memory_) return E_OUTOFMEMORY;
    *result = std::move(notifier);
    return S_OK;
}

EndpointNotifier::~EndpointNotifier() {
    MainloopLock lock(*connection_);
    connection_->remove_subscription_listener(lock, this);
    for (pa_operation* request : requests_) {
        pa_operation_cancel(request);  // its callback will not run after this
        pa_operation_unref(request);
    }
    for (IMMNotificationClient* client : clients_) client->Release();
}

HRESULT EndpointNotifier::add_client(IMMNotificationClient* client) {
    MainloopLock lock(*connection_);
    if (std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return E_INVALIDARG;
    try {
        clients_.push_back(client);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    client->AddRef();
    return S_OK;
}

HRESULT EndpointNotifier::remove_client(IMMNotificationClient* client) {
    // Callbacks run only under the lock: taking it waits for one under way elsewhere.
    MainloopLock lock(*connection_);
    auto found = std::find(clients_.begin(), clients_.end(), client);
    if (found == clients_.end()) return endpoint_not_found;
    clients_.erase(found);
    client->Release();
    return S_OK;
}

template <class Notify>
void EndpointNotifier::tell_clients(Notify notify) {
    std::vector<IMMNotificationClient*> told;
    try {
        told = clients_;  // a client may remove itself, or another, while it is told
    } catch (const std::bad_alloc&) {
        return;
    }
    for (IMMNotificationClient* client : told) {
        if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
        client->AddRef();  // kept alive through the call, even if it removes itself
        notify(client);
        client->Release();
    }
}

void EndpointNotifier::track(pa_operation* request) {
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                   [](pa_operation* kept) {
                                       if (pa_operation_get_state(kept) == PA_OPERATION_RUNNING) return false;
                                       pa_operation_unref(kept);
                                       return true;
                                   }),
                    requests_.end());
    if (!request) return;  // libpulse sent nothing: the connection is failing
    try {
        requests_.push_back(request);
    } catch (const std::bad_alloc&) {
        // Not kept, it could not be cancelled: better not to wait for its answer at all.
        pa_operation_cancel(request);
        pa_operation_unref(request);
    }
}

void EndpointNotifier::on_server_event(pa_subscription_event_type_t event, std::uint32_t index) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        track(pa_context_get_server_info(context_, &EndpointNotifier::on_defaults_changed, this));
        return;
    }
    const EndpointFlow flow = facility == PA_SUBSCRIPTION_EVENT_SINK ? EndpointFlow::output : EndpointFlow::input;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        forget_endpoint(flow, index);
    } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
        track(flow == EndpointFlow::output
                  ? pa_context_get_sink_info_by_index(context_, index, &EndpointNotifier::on_sink_added, this)
                  : pa_context_get_source_info_by_index(context_, index, &EndpointNotifier::on_source_added, this));
    }
    // A change (volume, state, properties) leaves the endpoint as it is.
}

WideText EndpointNotifier::known_id(EndpointFlow flow, const std::string& name) const {
    if (name.empty()) return WideText();
    try {
        WideText id = wide_from_utf8(name);
        for (const KnownEndpoint& endpoint : endpoints_) {
            if (endpoint.flow == flow && endpoint.id == id) return id;
        }
    } catch (const std::bad_alloc&) {
    }
    return WideText();
}

void EndpointNotifier::learn_endpoint(EndpointFlow flow, std::uint32_t index, const char* name, bool tell) {
    if (!name) return;
    for (const KnownEndpoint& endpoint : endpoints_) {
        if (endpoint.flow == flow && endpoint.index == index) return;  // already in the listing
    }
    WideText id;
    try {
        id = wide_from_utf8(name);
        endpoints_.push_back(KnownEndpoint{index, flow, id});
    } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
        return;
    }
    if (!tell) return;
    tell_clients([&id](IMMNotificationClient* client) { client->OnDeviceAdded(id.c_str()); });
    tell_clients(
        [&id](IMMNotificationClient* client) { client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE); });
    // The server may name a default before telling of the endpoint itself.
    update_defaults(true);
}

void EndpointNotifier::forget_endpoint(EndpointFlow flow, std::uint32_t index) {
    auto found = std::find_if(endpoints_.begin(), endpoints_.end(), [flow, index](const KnownEndpoint& endpoint) {
        return endpoint.flow == flow && endpoint.index == index;
    });
    if (found == endpoints_.end()) return;  // a monitor, or one never known
    const WideText id = std::move(found->id);
    endpoints_.erase(found);
    tell_clients(
        [&id](IMMNotificationClient* client) { client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT); });
    tell_clients([&id](IMMNotificationClient* client) { client->OnDeviceRemoved(id.c_str()); });
}

void EndpointNotifier::learn_defaults(const pa_server_info& info, bool tell) {
    try {
        default_sink_name_ = info.default_sink_name ? info.default_sink_name : "";
        default_source_name_ = info.default_source_name ? info.default_source_name : "";
    } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
        return;
    }
    update_defaults(tell);
}

void EndpointNotifier::update_defaults(bool tell) {
    // A default source that is a monitor is an output's recording: no input is default.
    WideText output = known_id(EndpointFlow::output, default_sink_name_);
    WideText input = known_id(EndpointFlow::input, default_source_name_);
    const bool output_changed = output != default_output_;
    const bool input_changed = input != default_input_;
    default_output_ = std::move(output);
    default_input_ = std::move(input);
    if (!tell) return;
    auto tell_default = [this](EDataFlow flow, ERole role, const WideText& id) {
        tell_clients([&](IMMNotificationClient* client) {
            client->OnDefaultDeviceChanged(flow, role, id.empty() ? nullptr : id.c_str());
        });
    };
    // The server has one default of each flow; GetDefaultAudioEndpoint answers the
    // output's for eConsole only.
    if (output_changed) tell_default(eRender, eConsole, default_output_);
    if (input_changed) {
        for (ERole role : every_role) tell_default(eCapture, role, default_input_);
    }
}

// Each called once per matching sink or source, then once more with eol set (negative
// on error, such as one that went before the answer).
void EndpointNotifier::on_sink_listed(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol == 0 && info) as_notifier(self)->learn_endpoint(EndpointFlow::output, info->index, info->name, false);
}

void EndpointNotifier::on_sink_added(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol != 0 || !info) return;
    as_notifier(self)->learn_endpoint(EndpointFlow::output, info->index, info->name, true);
}

void EndpointNotifier::on_source_listed(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    as_notifier(self)->learn_endpoint(EndpointFlow::input, info->index, info->name, false);
}

void EndpointNotifier::on_source_added(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    as_notifier(self)->learn_endpoint(EndpointFlow::input, info->index, info->name, true);
}

void EndpointNotifier::on_defaults_learned(pa_context*, const pa_server_info* info, void* self) {
    if (info) as_notifier(self)->learn_defaults(*info, false);
}

void EndpointNotifier::on_defaults_changed(pa_context*, const pa_server_info* info, void* self) {
    if (info) as_notifier(self)->learn_defaults(*info, true);
}

}  // namespace kelvane::platform::pulse
