// The default class activation on Linux: a device enumerator served by the sound
// server through libpulse.
#include <memory>
#include <new>

#include "com_object.h"
#include "pulse_connection.h"
#include "pulse_default_sink.h"
#include "pulse_device.h"

namespace kelvane::platform {

namespace pulse {
namespace {

class PulseDeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
        if (!endpoint) return E_POINTER;
        *endpoint = nullptr;
        if (flow < eRender || flow > eAll || role < eConsole || role > eCommunications) return E_INVALIDARG;
        // Only the sink the server plays on by default has a counterpart here.
        if (flow != eRender || role != eConsole) return E_NOTIMPL;
        try {
            SinkDescription sink;
            HRESULT found = query_default_sink(*connection_, &sink);
            if (FAILED(found)) return found;
            *endpoint = new PulseDevice(connection_, std::move(sink));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    const std::shared_ptr<PulseConnection> connection_;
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
