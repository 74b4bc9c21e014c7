// Reference counting and QueryInterface for an object that implements one interface.
#pragma once

#include <atomic>

#include "audio_platform.h"

namespace kelvane::platform {

// QueryInterface of an object whose only interfaces are IUnknown and `Interface`.
template <class Interface>
HRESULT query_single_interface(Interface* object, REFIID iid, void** result) {
    if (!result) return E_POINTER;
    if (IsEqualGUID(iid, interface_id<IUnknown>()) || IsEqualGUID(iid, interface_id<Interface>())) {
        object->AddRef();
        *result = object;
        return S_OK;
    }
    *result = nullptr;
    return E_NOINTERFACE;
}

template <class Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        return query_single_interface<Interface>(this, iid, result);
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }

    ULONG STDMETHODCALLTYPE Release() override {
        ULONG remaining = references_.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace kelvane::platform
