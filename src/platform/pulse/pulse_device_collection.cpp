/*
 * Serves a list of endpoints fixed at construction, so the count and the indexes stay the same for
 * the life of the collection.
 */
#include "pulse_device_collection.h"

#include <new>

#include "pulse_device.h"

namespace kelvane::platform::pulse {

PulseDeviceCollection::PulseDeviceCollection(std::shared_ptr<PulseConnection> connection,
                                             std::vector<EndpointDescription> endpoints)
    : connection_(std::move(connection)), endpoints_(std::move(endpoints)) {}

HRESULT PulseDeviceCollection::GetCount(UINT32* count) {
    if (!count) return E_POINTER;
    *count = static_cast<UINT32>(endpoints_.size());
    return S_OK;
}

HRESULT PulseDeviceCollection::Item(UINT32 index, IMMDevice** device) {
    if (!device) return E_POINTER;
    *device = nullptr;
    // With three endpoints the valid indexes are 0 to 2, and 3 is refused; an empty list refuses
    // every index.
    if (index >= endpoints_.size()) return E_INVALIDARG;
    // Each call creates a new device object, even for the same index.
    try {
        *device = new PulseDevice(connection_, endpoints_[index], OutputRecording::fixed);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace kelvane::platform::pulse
