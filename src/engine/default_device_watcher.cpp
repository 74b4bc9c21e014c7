/*
 * Turns the platform's default device notifications into calls of one callback. watch creates a
 * reference-counted client and registers it on the enumerator; the watcher it returns keeps the
 * client's first reference and the enumerator pointer, and its destructor undoes both steps in
 * reverse. The callback runs on the notifying thread, inside the notification itself.
 */
#include "default_device_watcher.h"

#include <atomic>
#include <memory>
#include <new>

namespace kelvane {

class DefaultDeviceWatcher::Client final : public IMMNotificationClient {
public:
    Client(EDataFlow flow, std::function<void()> changed) : flow_(flow), changed_(std::move(changed)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (!result) return E_POINTER;
        // Both identifiers lead to the same pointer, since the class has a single COM base.
        if (IsEqualGUID(iid, interface_id<IUnknown>()) || IsEqualGUID(iid, interface_id<IMMNotificationClient>())) {
            *result = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // fetch_sub returns the count before the subtraction, so exactly one caller gets zero here
        // and deletes the object.
        const ULONG remaining = references_.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    // Every role is told on its own; the session records the console's default.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        // A device that becomes the default for several roles is announced once per role; testing
        // for one role keeps that to a single call of the callback.
        if (flow == flow_ && role == eConsole) changed_();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    // Private, so that the object can end only through Release.
    ~Client() = default;

    // Starts at one: the reference of whoever created the client, which passes to the watcher.
    std::atomic<ULONG> references_{1};
    const EDataFlow flow_;
    const std::function<void()> changed_;
};

std::unique_ptr<DefaultDeviceWatcher> DefaultDeviceWatcher::watch(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                                                  std::function<void()> changed) {
    Client* client = new Client(flow, std::move(changed));
    if (FAILED(enumerator->RegisterEndpointNotificationCallback(client))) {
        // Nothing was registered, so giving up the first reference deletes the client and its
        // callback.
        client->Release();
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<DefaultDeviceWatcher>(new DefaultDeviceWatcher(enumerator, client));
}

DefaultDeviceWatcher::DefaultDeviceWatcher(IMMDeviceEnumerator* enumerator, Client* client)
    : enumerator_(enumerator), client_(client) {}

DefaultDeviceWatcher::~DefaultDeviceWatcher() {
    enumerator_->UnregisterEndpointNotificationCallback(client_);
    // Some platforms hold no reference while a client is registered: ours is released
    // only once it can no longer be called.
    client_->Release();
}

}  // namespace kelvane
