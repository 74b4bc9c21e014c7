/*
 * Builds the list of active playback and capture devices, with playback first. For each direction
 * the default device's id is read once, then each device in the collection is turned into an entry
 * by reading its id, mix format and name in that order. A device without a readable id or format
 * is skipped, while a failure of COM, the enumerator or the collection itself throws. Small scope
 * guards own what the system hands out, so early returns and exceptions release it too.
 */
#include "endpoint_list.h"

#include <memory>
#include <stdexcept>

#include "audio_platform.h"
#include "com_reference.h"
#include "wide_text.h"

namespace kelvane {

namespace {

struct TaskText {
    LPWSTR text = nullptr;
    ~TaskText() { CoTaskMemFree(text); }
};

struct Property {
    PROPVARIANT value;
    Property() { PropVariantInit(&value); }
    ~Property() { PropVariantClear(&value); }
};

// Joins COM on the calling thread for the listing, if it has not joined already.
class ComScope {
public:
    // S_FALSE means the thread had already joined COM; that call still counts and needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE means the thread is in another apartment mode: COM is
    // usable, but this call added no count, so joined_ stays false and the destructor leaves COM
    // alone.
    ComScope() {
        HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        joined_ = result == S_OK || result == S_FALSE;
        if (FAILED(result) && result != RPC_E_CHANGED_MODE) throw std::runtime_error("Failed to initialize COM");
    }
    ~ComScope() {
        if (joined_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool joined_ = false;
};

std::string endpoint_id(IMMDevice* device) {
    TaskText id;
    if (FAILED(device->GetId(&id.text)) || !id.text) return {};
    return utf8_from_wide(id.text);
}

// Empty when the direction has no default device. No entry is then marked as default, because
// list_flow drops devices whose id is empty.
std::string default_id(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
    ComReference<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device.pointer))) return {};
    return endpoint_id(device.pointer);
}

std::string friendly_name(IMMDevice* device) {
    ComReference<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store.pointer))) return {};
    Property name;
    // A property that is not set can still be read successfully as VT_EMPTY, so the type is
    // checked before pwszVal is taken from the union.
    if (FAILED(store.pointer->GetValue(PKEY_Device_FriendlyName, &name.value)) || name.value.vt != VT_LPWSTR) {
        return {};
    }
    return utf8_from_wide(name.value.pwszVal);
}

// False when the device cannot tell its format (it went away meanwhile).
bool read_format(IMMDevice* device, Endpoint* endpoint) {
    // The client is activated only to ask for the mix format; it is never initialized, so no
    // stream is opened on the device.
    ComReference<IAudioClient> client;
    if (FAILED(device->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&client.pointer)))) {
        return false;
    }
    WAVEFORMATEX* format = nullptr;
    if (FAILED(client.pointer->GetMixFormat(&format)) || !format) return false;
    endpoint->sample_rate = static_cast<std::int32_t>(format->nSamplesPerSec);
    endpoint->channels = format->nChannels;
    CoTaskMemFree(format);
    return true;
}

void list_flow(IMMDeviceEnumerator* enumerator, EDataFlow flow, std::vector<Endpoint>* endpoints) {
    const std::string default_endpoint = default_id(enumerator, flow);
    ComReference<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection.pointer))) {
        throw std::runtime_error("Failed to list audio devices");
    }
    UINT32 count = 0;
    if (FAILED(collection.pointer->GetCount(&count))) throw std::runtime_error("Failed to list audio devices");
    for (UINT32 index = 0; index < count; ++index) {
        ComReference<IMMDevice> device;
        // A device that fails here costs only its own entry; its reference is released at the end
        // of each pass.
        if (FAILED(collection.pointer->Item(index, &device.pointer))) continue;
        Endpoint endpoint;
        endpoint.id = endpoint_id(device.pointer);
        if (endpoint.id.empty() || !read_format(device.pointer, &endpoint)) continue;
        endpoint.name = friendly_name(device.pointer);
        if (endpoint.name.empty()) endpoint.name = endpoint.id;
        endpoint.is_input = flow == eCapture;
        endpoint.is_default = endpoint.id == default_endpoint;
        endpoints->push_back(std::move(endpoint));
    }
}

}  // namespace

std::vector<Endpoint> list_endpoints() {
    // Declared before the enumerator, so it is destroyed after it: interfaces must be released
    // before COM is left.
    ComScope com;
    ComReference<IMMDeviceEnumerator> enumerator;
    if (FAILED(platform::create_instance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                         interface_id<IMMDeviceEnumerator>(),
                                         reinterpret_cast<void**>(&enumerator.pointer)))) {
        throw std::runtime_error("Failed to create device enumerator");
    }
    std::vector<Endpoint> endpoints;
    list_flow(enumerator.pointer, eRender, &endpoints);
    list_flow(enumerator.pointer, eCapture, &endpoints);
    return endpoints;
}

}  // namespace kelvane
