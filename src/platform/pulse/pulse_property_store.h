// IPropertyStore of an endpoint, read only: its friendly name, which is the server's
// description of the sink or source. Any other key has no value (VT_EMPTY), as on
// Windows for a key a device does not have.
#pragma once

#include <string>

#include "com_object.h"

namespace kelvane::platform::pulse {

class PulsePropertyStore final : public ComObject<IPropertyStore> {
public:
    explicit PulsePropertyStore(std::string friendly_name);

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override;
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override;
    // The friendly name as VT_LPWSTR from CoTaskMemAlloc, freed by PropVariantClear.
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;
    // The store is opened for reading only.
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_INVALIDARG; }

private:
    const std::string friendly_name_;  // UTF-8
};

}  // namespace kelvane::platform::pulse
