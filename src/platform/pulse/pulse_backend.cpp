// The default class activation on Linux: a device enumerator served by the sound
// server through libpulse.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "com_object.h"
#include "pulse_connection.h"
#include "pulse_device.h"
#include "pulse_device_collection.h"
#include "pulse_endpoint_notifier.h"
#include "pulse_endpoint_queries.h"
#include "wide_text.h"

namespace kelvane::platform {

namespace pulse {
namespace {

// DEVICE_STATE_ACTIVE, DISABLED, NOTPRESENT and UNPLUGGED: the states a mask may name.
constexpr DWORD every_device_state = 0xF;

class PulseDeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}

    // The default output follows the server's default sink while it is recorded; the
    // default input is recorded where it is.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
        if (!endpoint) return E_POINTER;
        *endpoint = nullptr;
        if (flow < eRender || flow > eAll || role < eConsole || role > eCommunications) return E_INVALIDARG;
        // The server has one default of each flow, not one per role; the output's
        // other roles have no counterpart here.
        if (flow == eAll || (flow == eRender && role != eConsole)) return E_NOTIMPL;
        try {
            EndpointDescription found;
            HRESULT queried = flow == eRender ? query_default_sink(*connection_, &found)
                                              : query_default_source(*connection_, &found);
            if (FAILED(queried)) return queried;
            OutputRecording recording = flow == eRender ? OutputRecording::follows_default_sink : OutputRecording::fixed;
            *endpoint = new PulseDevice(connection_, std::move(found), recording);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Every endpoint the server has is active, so a state mask either includes them all
    // or none.
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                                 IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        if (flow < eRender || flow > eAll || (state_mask & ~every_device_state) != 0) return E_INVALIDARG;
        try {
            std::vector<EndpointDescription> endpoints;
            if (state_mask & DEVICE_STATE_ACTIVE) {
                if (flow != eCapture) {
                    HRESULT listed = query_endpoints(*connection_, EndpointFlow::output, &endpoints);
                    if (FAILED(listed)) return listed;
                }
                if (flow != eRender) {
                    std::vector<EndpointDescription> inputs;
                    HRESULT listed = query_endpoints(*connection_, EndpointFlow::input, &inputs);
                    if (FAILED(listed)) return listed;
                    endpoints.insert(endpoints.end(), inputs.begin(), inputs.end());
                }
            }
            *devices = new PulseDeviceCollection(connection_, std::move(endpoints));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // `id` is what GetId gave: the server's name of a sink or of a source that is not
    // a monitor.
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (!id) return E_POINTER;
        try {
            // Text that is not UTF-16 comes out with U+FFFD, which no name holds.
            const std::string name = utf8_from_wide(id);
            EndpointDescription found;
            HRESULT queried = query_endpoint(*connection_, name, &found);
            if (FAILED(queried)) return queried;
            *device = new PulseDevice(connection_, std::move(found), OutputRecording::fixed);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // See pulse_endpoint_notifier.h for what is told, and on which thread. The first
    // registration subscribes to the server's events, waiting for its answers; the
    // subscription lasts as long as the enumerator.
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        MainloopLock lock(*connection_);
        if (!notifier_) {
            HRESULT started = EndpointNotifier::start(connection_, &notifier_);
            if (FAILED(started)) return started;
        }
        return notifier_->add_client(client);
    }

    // Once it returns, `client` is not called again.
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        MainloopLock lock(*connection_);
        return notifier_ ? notifier_->remove_client(client) : endpoint_not_found;
    }

private:
    const std::shared_ptr<PulseConnection> connection_;
    std::unique_ptr<EndpointNotifier> notifier_;  // guarded by the connection's lock
};

}  // namespace
}  // namespace pulse

HRESULT default_create_instance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
        std::shared_ptr<pulse::PulseConnection> connection;
        HRESULT connected = pulse::PulseConnection::open(&connection);
        if (FAILED(connected)) return connected;
        auto* enumerator = new pulse::PulseDeviceEnumerator(std::move(connection));
        HRESULT queried = enumerator->QueryInterface(iid, result);
        enumerator->Release();
        return queried;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace kelvane::platform
