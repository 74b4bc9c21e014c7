/*
 * Makes the system's asynchronous activation of a per-application capture client look like a plain
 * blocking call. activate_process_loopback starts the operation with a completion object, sleeps
 * on that object until the system calls it or the timeout passes, then fetches the result from the
 * operation and asks it for the audio client. Failures leave as std::runtime_error, with separate
 * messages for no answer, no such feature and any other refusal. The timeout is one atomic shared
 * by the whole process.
 */
#include "process_loopback_activation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "audio_recorder_impl.h"
#include "com_reference.h"

namespace kelvane {

namespace {

// How long the system may take to complete a per-application activation.
std::atomic<std::chrono::milliseconds::rep> activation_timeout_ms{10000};

// What the system answers when it has no per-application capture: no such virtual
// device (HRESULT_FROM_WIN32 of ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND), or no
// activation function at all.
constexpr auto file_not_found = static_cast<HRESULT>(0x80070002u);
constexpr auto path_not_found = static_cast<HRESULT>(0x80070003u);

bool means_not_offered(HRESULT result) {
    return result == E_NOTIMPL || result == file_not_found || result == path_not_found;
}

// Eight hexadecimal digits, as in 0x80004005 for E_FAIL; with the prefix and the terminator that
// takes 11 of the 16 characters.
std::string hresult_text(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Receives the completion of an asynchronous activation, on whatever thread the
// system completes it (agile: it may be called from any apartment).
class ActivationCompletion final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    // The class has two COM bases, each with its own IUnknown. IUnknown is always answered through
    // the handler base, because COM identifies an object by getting the same IUnknown pointer
    // every time.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (!result) return E_POINTER;
        if (IsEqualGUID(iid, interface_id<IUnknown>()) ||
            IsEqualGUID(iid, interface_id<IActivateAudioInterfaceCompletionHandler>())) {
            *result = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        } else if (IsEqualGUID(iid, interface_id<IAgileObject>())) {
            *result = static_cast<IAgileObject*>(this);
        } else {
            *result = nullptr;
            return E_NOINTERFACE;
        }
        // Shared by both successful branches; the unknown interface has returned before it.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG remaining = references_.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
    }

    // Only signals. The result is read by the waiting thread, from the operation it holds itself.
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so the change cannot fall between the waiter's test of the flag
            // and its sleep and be missed.
            completed_ = true;
        }
        completed_signal_.notify_all();
        return S_OK;
    }

    // Returns false on timeout. A completion that came before the call is seen in the flag, and
    // the wait ends at once.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return completed_signal_.wait_for(lock, std::chrono::milliseconds(activation_timeout_ms.load()),
                                          [this] { return completed_; });
    }

private:
    ~ActivationCompletion() = default;

    // The reference from creation, adopted by the ComReference in activate_process_loopback.
    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable completed_signal_;
    bool completed_ = false;
};

}  // namespace

// Returns the previous timeout, so a caller can put it back. A wait already under way keeps the
// value it read at its start.
std::chrono::milliseconds set_activation_timeout(std::chrono::milliseconds timeout) {
    return std::chrono::milliseconds(activation_timeout_ms.exchange(timeout.count()));
}

void activate_process_loopback(std::uint32_t process_id, IAudioClient** client) {
    *client = nullptr;
    platform::AudioClientActivationParams parameters{};
    parameters.type = platform::AudioClientActivationType::process_loopback;
    parameters.process_loopback.target_process_id = process_id;
    parameters.process_loopback.mode = platform::ProcessLoopbackMode::include_target_process_tree;
    // The blob points at the local parameters, which therefore have to outlive the activation
    // call. PropVariantClear must not be used on it, as it would free memory that lies on the
    // stack.
    PROPVARIANT activation{};
    activation.vt = VT_BLOB;
    activation.blob.cbSize = sizeof parameters;
    activation.blob.pBlobData = reinterpret_cast<BYTE*>(&parameters);

    ActivationCompletion* completion = new ActivationCompletion();
    // Takes over the first reference, so every exit, throws included, releases it. The raw pointer
    // stays in use for wait, which the interface does not have.
    ComReference<IActivateAudioInterfaceCompletionHandler> handler(completion);
    ComReference<IActivateAudioInterfaceAsyncOperation> operation;
    HRESULT started = platform::activate_audio_interface(
        reinterpret_cast<LPCWSTR>(platform::process_loopback_device_path), interface_id<IAudioClient>(), &activation,
        completion, &operation.pointer);
    // A failure to start is carried on as the activation's result, so both kinds of failure go
    // through the same tests below.
    HRESULT activated = started;
    ComReference<IUnknown> activated_interface;
    if (SUCCEEDED(started)) {
        // When the wait times out, our reference goes with the throw; a reference the system took
        // keeps the object alive for a late completion.
        if (!operation.pointer || !completion->wait()) {
            throw std::runtime_error("Failed to activate per-application capture: the system did not answer");
        }
        // Two results are involved: the return value tells whether the query worked, and the first
        // argument receives the outcome of the activation. A failed query counts as E_FAIL.
        if (FAILED(operation.pointer->GetActivateResult(&activated, &activated_interface.pointer))) {
            activated = E_FAIL;
        }
    }
    // Tested before the general failure below, which would otherwise report these codes as a plain
    // refusal.
    if (means_not_offered(activated)) {
        throw std::runtime_error("Failed to activate per-application capture: the system offers none");
    }
    // QueryInterface gives the caller a reference of its own; the one in activated_interface is
    // released on leaving.
    if (FAILED(activated) || !activated_interface.pointer ||
        FAILED(activated_interface.pointer->QueryInterface(interface_id<IAudioClient>(),
                                                           reinterpret_cast<void**>(client)))) {
        *client = nullptr;
        throw std::runtime_error("Failed to activate per-application capture (" + hresult_text(activated) + ")");
    }
}

}  // namespace kelvane
