// The default asynchronous activation on Linux: per-application capture, served by
// the sound server. The activation completes before it returns: the handler is told
// once, on the calling thread, and the operation holds the outcome. As on the system
// this stands in for, a failure to reach the server is the operation's result, not
// the activation's.
#include <cstdint>
#include <memory>
#include <cstring>
#include <new>
#include <string_view>

#include "com_object.h"
#include "process_loopback.h"
#include "pulse_application_audio_client.h"
#include "pulse_connection.h"

namespace kelvane::platform {

namespace pulse {
namespace {

class CompletedActivation final : public ComObject<IActivateAudioInterfaceAsyncOperation> {
public:
    // Takes over the reference to `activated` (null when the activation failed).
    CompletedActivation(HRESULT result, IUnknown* activated) : result_(result), activated_(activated) {}

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** activated) override {
        if (!result || !activated) return E_POINTER;
        *result = result_;
        *activated = activated_;
        if (activated_) activated_->AddRef();
        return S_OK;
    }

private:
    ~CompletedActivation() override {
        if (activated_) activated_->Release();
    }

    const HRESULT result_;
    IUnknown* const activated_;
};

// The process-loopback parameters in `parameters`, or an error for anything else.
HRESULT read_process_loopback(const PROPVARIANT* parameters, std::uint32_t* target_process) {
    if (!parameters || parameters->vt != VT_BLOB || !parameters->blob.pBlobData ||
        parameters->blob.cbSize != sizeof(AudioClientActivationParams)) {
        return E_INVALIDARG;
    }
    AudioClientActivationParams activation;
    std::memcpy(&activation, parameters->blob.pBlobData, sizeof activation);
    if (activation.type != AudioClientActivationType::process_loopback) return E_INVALIDARG;
    if (activation.process_loopback.mode != ProcessLoopbackMode::include_target_process_tree) return E_NOTIMPL;
    if (activation.process_loopback.target_process_id == 0) return E_INVALIDARG;
    *target_process = activation.process_loopback.target_process_id;
    return S_OK;
}

// Connects and creates the application's audio client: its reference in `activated`,
// or the failure.
HRESULT activate_application_client(std::uint32_t target_process, IUnknown** activated) {
    *activated = nullptr;
    std::shared_ptr<PulseConnection> connection;
    HRESULT connected = PulseConnection::open(&connection);
    if (FAILED(connected)) return connected;
    *activated = static_cast<IAudioClient*>(new PulseApplicationAudioClient(std::move(connection), target_process));
    return S_OK;
}

}  // namespace
}  // namespace pulse

HRESULT default_activate_audio_interface(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                                         IActivateAudioInterfaceCompletionHandler* handler,
                                         IActivateAudioInterfaceAsyncOperation** operation) {
    if (!operation) return E_POINTER;
    *operation = nullptr;
    if (!device_path || !handler) return E_POINTER;
    // Only the virtual device of per-process loopback is served here.
    if (std::u16string_view(device_path) != process_loopback_device_path) return E_NOTIMPL;
    if (!IsEqualGUID(iid, IID_IAudioClient)) return E_NOTIMPL;
    std::uint32_t target_process = 0;
    HRESULT valid = pulse::read_process_loopback(parameters, &target_process);
    if (FAILED(valid)) return valid;

    pulse::CompletedActivation* completed = nullptr;
    try {
        IUnknown* activated = nullptr;
        HRESULT result = pulse::activate_application_client(target_process, &activated);
        try {
            completed = new pulse::CompletedActivation(result, activated);
        } catch (const std::bad_alloc&) {
            if (activated) activated->Release();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    handler->ActivateCompleted(completed);
    *operation = completed;  // the reference it was created with
    return S_OK;
}

}  // namespace kelvane::platform
