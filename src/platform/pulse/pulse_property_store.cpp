/*
 * Answers property queries for an endpoint from one stored string, reporting a single key and
 * converting the text to a newly allocated wide string on each successful read of it.
 */
#include "pulse_property_store.h"

#include "wide_text.h"

namespace kelvane::platform::pulse {

namespace {

bool same_key(REFPROPERTYKEY a, REFPROPERTYKEY b) { return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid; }

}  // namespace

PulsePropertyStore::PulsePropertyStore(std::string friendly_name) : friendly_name_(std::move(friendly_name)) {}

HRESULT PulsePropertyStore::GetCount(DWORD* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT PulsePropertyStore::GetAt(DWORD index, PROPERTYKEY* key) {
    if (!key) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
}

HRESULT PulsePropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
    if (!value) return E_POINTER;
    // Comes before the key test and the allocation, so both the unknown-key return and
    // E_OUTOFMEMORY leave an empty value that PropVariantClear accepts.
    PropVariantInit(value);
    if (!same_key(key, PKEY_Device_FriendlyName)) return S_OK;
    LPWSTR name = allocate_wide_from_utf8(friendly_name_);
    if (!name) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    value->pwszVal = name;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
