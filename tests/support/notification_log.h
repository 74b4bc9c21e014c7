// An IMMNotificationClient that writes down what it is told, as text ("added <id>",
// "state <id> <state>", "removed <id>", "default <flow> <role> <id or none>",
// "property <id>"), with the thread each call came on. A hook, if set, runs inside
// every call after it is written down.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"

namespace kelvane::test {

class NotificationLog final : public IMMNotificationClient {
public:
    NotificationLog() = default;
    NotificationLog(const NotificationLog&) = delete;
    NotificationLog& operator=(const NotificationLog&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (IsEqualGUID(iid, interface_id<IUnknown>()) || IsEqualGUID(iid, interface_id<IMMNotificationClient>())) {
            AddRef();
            *result = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack: the count only shows who holds it.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return note("state " + text(id) + " " + std::to_string(state));
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return note("added " + text(id)); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return note("removed " + text(id)); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        static const char* const flows[] = {"render", "capture", "all"};
        static const char* const roles[] = {"console", "multimedia", "communications"};
        return note(std::string("default ") + flows[flow] + " " + roles[role] + " " + text(id));
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override {
        return note("property " + text(id));
    }

    // Set before the log is registered.
    void set_hook(std::function<void()> hook) { hook_ = std::move(hook); }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    ULONG references() const { return references_.load(); }

private:
    // The ids the tests use are ASCII.
    static std::string text(LPCWSTR id) {
        if (!id) return "none";
        std::string narrow;
        for (std::size_t at = 0; id[at]; ++at) narrow += id[at] < 0x80 ? static_cast<char>(id[at]) : '?';
        return narrow;
    }

    HRESULT note(std::string event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(event));
            threads_.push_back(std::this_thread::get_id());
        }
        if (hook_) hook_();
        return S_OK;
    }

    std::atomic<ULONG> references_{1};
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
    std::function<void()> hook_;
};

}  // namespace kelvane::test
