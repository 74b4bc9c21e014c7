/*
 * Replaces the system's audio entry points with an in-process script: while a FakeAudio lives,
 * class creation and interface activation are routed to it, and it hands out COM objects whose
 * reference counts it keeps. The objects hold little themselves; packets, formats, endpoints and
 * the call log sit in the FakeAudio under mutex_. Scripted calls pass through enter, which logs
 * and counts them, runs a hook and picks an injected result before the object does its own work.
 * Registered notification clients have a separate recursive mutex, because they are called back
 * while it is held. Helpers that lock mutex_ themselves must be called without it.
 */
#include "fake_audio.h"

#include "com_object.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kelvane::fake {

// Capture and render share the texts "GetBuffer" and "ReleaseBuffer"; the log still tells them
// apart because enter puts the object's name in front, as in "capture_client.GetBuffer" and
// "render_client.GetBuffer".
const char* op_name(Op op) {
    switch (op) {
        case Op::CoCreateInstance: return "CoCreateInstance";
        case Op::GetDefaultAudioEndpoint: return "GetDefaultAudioEndpoint";
        case Op::Activate: return "Activate";
        case Op::GetMixFormat: return "GetMixFormat";
        case Op::Initialize: return "Initialize";
        case Op::GetBufferSize: return "GetBufferSize";
        case Op::GetService: return "GetService";
        case Op::Start: return "Start";
        case Op::Stop: return "Stop";
        case Op::GetNextPacketSize: return "GetNextPacketSize";
        case Op::CaptureGetBuffer: return "GetBuffer";
        case Op::CaptureReleaseBuffer: return "ReleaseBuffer";
        case Op::RenderGetBuffer: return "GetBuffer";
        case Op::RenderReleaseBuffer: return "ReleaseBuffer";
        case Op::SetEventHandle: return "SetEventHandle";
        case Op::EnumAudioEndpoints: return "EnumAudioEndpoints";
        case Op::GetDevice: return "GetDevice";
        case Op::OpenPropertyStore: return "OpenPropertyStore";
        case Op::GetValue: return "GetValue";
        case Op::ActivateAudioInterface: return "ActivateAudioInterface";
        case Op::GetActivateResult: return "GetActivateResult";
        case Op::RegisterEndpointNotificationCallback: return "RegisterEndpointNotificationCallback";
        case Op::UnregisterEndpointNotificationCallback: return "UnregisterEndpointNotificationCallback";
    }
    return "?";
}

// Returns the structure as raw bytes, so that plain and extensible formats fit the same type and
// can be copied out as one block of the right length. For 2 channels, 48000 Hz and 32 bits the
// block align is 2 * 32 / 8 = 8 and the byte rate 48000 * 8 = 384000.
std::vector<std::uint8_t> format_block(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.cbSize = 0;
    std::vector<std::uint8_t> block(sizeof format);
    std::memcpy(block.data(), &format, sizeof format);
    return block;
}

// Same arithmetic as format_block, but the real sample type moves into SubFormat and the tag only
// says that an extension follows.
std::vector<std::uint8_t> extensible_format_block(WORD channels, DWORD rate, WORD bits, WORD sub_format_tag) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    // Counts only the bytes after the leading WAVEFORMATEX, which is how a reader learns that the
    // extension is there.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = bits;
    // Only stereo gets a speaker mask; with other channel counts the mask is 0, which assigns no
    // speaker positions.
    format.dwChannelMask = channels == 2 ? 0x3 : 0;
    // The plain format tag becomes the first field and the rest is constant, so passing
    // WAVE_FORMAT_IEEE_FLOAT or WAVE_FORMAT_PCM gives the subtype a reader compares against.
    format.SubFormat = GUID{sub_format_tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    std::vector<std::uint8_t> block(sizeof format);
    std::memcpy(block.data(), &format, sizeof format);
    return block;
}

// ---- The fake's COM objects ------------------------------------------------------------

struct FakeAudio::Object {
    // FakeAudio owns the objects through pointers to this base, so destroying them needs the
    // virtual destructor.
    virtual ~Object() = default;
    std::string name;
    std::u16string endpoint_id;  // empty: the default render endpoint, or none
    // Audio, capture and render clients: the endpoint's invalidations before it was made.
    bool follows_endpoint = false;
    // Compared with the endpoint's running count: a client made when the count was 1 works until
    // the count reaches 2, and then fails for good, since the count never goes down.
    int invalidations_seen = 0;
};

namespace {

// The entry-point functions below take no context argument, so this pointer is how they find the
// fake. The constructor sets it and the destructor clears it, which is why two fakes cannot
// overlap.
FakeAudio* installed_fake = nullptr;

// Null gives an empty string, so a null device path is recorded as empty and GetDevice with a null
// id ends as "not found" instead of reading through the pointer.
std::u16string text_of(LPCWSTR text) {
    std::u16string copy;
    for (std::size_t at = 0; text && text[at]; ++at) copy += static_cast<char16_t>(text[at]);
    return copy;
}

// A copy in task memory, as the system hands out ids and names.
LPWSTR task_text(const std::u16string& text) {
    // One unit more than the text, for the terminating zero. The receiver frees the block with
    // CoTaskMemFree, so it has to come from the matching allocator.
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!copy) return nullptr;
    for (std::size_t at = 0; at < text.size(); ++at) copy[at] = static_cast<WCHAR>(text[at]);
    copy[text.size()] = 0;
    return copy;
}

// As the platform's interfaces take text (WCHAR is wchar_t on Windows).
std::basic_string<WCHAR> wide_of(const std::u16string& text) {
    // Converts unit by unit through the iterators, which works for either width of WCHAR; copying
    // the raw buffer would not where the sizes differ.
    return std::basic_string<WCHAR>(text.begin(), text.end());
}

// The ids the tests choose are ASCII: they name the endpoint's objects.
std::string ascii_of(const std::u16string& text) {
    std::string narrow;
    // Two ids that differ only in non-ASCII units give the same text here; the number adopt_object
    // appends still keeps their device names apart.
    for (char16_t unit : text) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
    return narrow;
}

// Reference counting shared by every fake object. Objects stay allocated until the
// FakeAudio goes, so a Release too many is counted instead of touching freed memory.
template <class Interface>
class FakeObject : public Interface, public FakeAudio::Object {
public:
    explicit FakeObject(FakeAudio& fake) : fake_(fake) {}

    // Does not go through enter, so it is neither logged nor open to an injected failure. AddRef
    // is not logged either, while Release is.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        return kelvane::platform::query_single_interface<Interface>(this, iid, result);
    }

    // The count lives in the fake's table under the object's name, not in the object, so alive()
    // can report leaks by name.
    ULONG STDMETHODCALLTYPE AddRef() override {
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        return static_cast<ULONG>(++fake_.live_references_[name]);
    }

    ULONG STDMETHODCALLTYPE Release() override {
        ULONG remaining = 0;
        bool over_release = false;
        {
            std::lock_guard<std::mutex> lock(fake_.mutex_);
            int& references = fake_.live_references_[name];
            // The count stays at 0 on a surplus Release instead of going negative, and the caller
            // gets 0 as the remaining count.
            if (references == 0) {
                over_release = true;
            } else {
                remaining = static_cast<ULONG>(--references);
            }
        }
        // Called after the block above has given up mutex_, because note_release locks it again
        // and the mutex is not recursive.
        fake_.note_release(*this, remaining, over_release);
        return remaining;
    }

protected:
    // A client of an endpoint invalidated since it was made fails every call (once the
    // call is logged and any failure injected for it is taken).
    HRESULT enter(Op op) {
        // An injected failure wins over invalidation. Both this call and the invalidation check
        // lock mutex_, so methods call enter first and take their own lock afterwards.
        HRESULT result = fake_.enter(name, op);
        if (FAILED(result)) return result;
        return fake_.invalidated(*this) ? AUDCLNT_E_DEVICE_INVALIDATED : result;
    }

    FakeAudio& fake_;
};

// Packets come from the one queue in the FakeAudio. GetBuffer moves the front packet into
// packet_out_, where its bytes stay put until ReleaseBuffer drops it, even if a test queues more
// packets in between.
class FakeCaptureClient final : public FakeObject<IAudioCaptureClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* counter_position) override {
        if (HRESULT failure = enter(Op::CaptureGetBuffer); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // Both positions are optional for the caller. Zeroing them first also gives the empty case
        // below defined values.
        if (device_position) *device_position = 0;
        if (counter_position) *counter_position = 0;
        if (fake_.packets_.empty()) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            // This is a success code, so a caller that tests only for failure goes on and must
            // rely on the null data and zero frames.
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // A GetBuffer without a ReleaseBuffer in between replaces the packet that is out, and the
        // data pointer given for it is then dead.
        fake_.packet_out_ = std::make_unique<Packet>(std::move(fake_.packets_.front()));
        fake_.packets_.pop_front();
        *data = fake_.packet_out_->null_data ? nullptr : fake_.packet_out_->bytes.data();
        *frames = fake_.packet_out_->frames;
        *flags = fake_.packet_out_->flags;
        if (device_position) *device_position = fake_.packet_out_->device_position;
        if (counter_position) *counter_position = fake_.packet_out_->qpc_position;
        return S_OK;
    }

    // The frame count is ignored: any release ends the whole packet. This happens even when a
    // failure is injected, so wait_until_drained still sees the packet as consumed.
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        HRESULT result = enter(Op::CaptureReleaseBuffer);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        fake_.packet_out_.reset();
        // Wakes wait_until_drained, whose condition can only become true here, once the queue is
        // empty and no packet is out.
        fake_.drained_.notify_all();
        return result;
    }

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (HRESULT failure = enter(Op::GetNextPacketSize); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // A waiting packet is announced even when GetBuffer will report it with zero
        // frames, since 0 here means that nothing waits.
        *frames = fake_.packets_.empty() ? 0 : std::max<UINT32>(fake_.packets_.front().frames, 1);
        return S_OK;
    }
};

// Keeps what the engine wrote: GetBuffer prepares a patterned buffer and ReleaseBuffer copies its
// contents for the test to read. For 480 frames of stereo 32-bit float the buffer is 480 * 8 =
// 3840 bytes.
class FakeRenderClient final : public FakeObject<IAudioRenderClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        if (HRESULT failure = enter(Op::RenderGetBuffer); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        WAVEFORMATEX format;
        // Takes only the leading WAVEFORMATEX, which is enough for the block align and also fits
        // the longer extensible block. mix_format_of does not lock, so mutex_ must already be
        // held.
        std::memcpy(&format, fake_.mix_format_of(endpoint_id).data(), sizeof format);
        // Filled with a pattern, so a test sees whether the engine wrote silence.
        fake_.render_buffer_.assign(static_cast<std::size_t>(frames) * format.nBlockAlign, 0xA5);
        *data = fake_.render_buffer_.data();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD) override {
        HRESULT result = enter(Op::RenderReleaseBuffer);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // Copies the whole buffer, whatever frame count is released and even when the result is an
        // injected failure. The flags are ignored, so a buffer released as silent without being
        // written still shows the fill pattern.
        fake_.released_render_bytes_ = fake_.render_buffer_;
        fake_.released_render_frames_ = frames;
        return result;
    }
};

// One class serves capture and render. What it was initialized for shows only in the loopback flag
// and in the service the engine then asks for.
class FakeAudioClient final : public FakeObject<IAudioClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID session) override {
        HRESULT result = enter(Op::Initialize);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // Recorded before the result is returned, so attempts with an injected failure are listed
        // too.
        InitializeCall call{name, share_mode, stream_flags, buffer_duration, periodicity, {}, session == nullptr};
        // With a null format the recorded one stays all zeros. Only the base structure is kept,
        // not an extension behind it.
        if (format) std::memcpy(&call.format, format, sizeof call.format);
        fake_.initialize_calls_.push_back(call);
        loopback_ = (stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
        return result;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (HRESULT failure = enter(Op::GetBufferSize); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        *frames = loopback_ ? 48000 : fake_.render_buffer_frames_;
        return S_OK;
    }

    // The methods answering E_NOTIMPL bypass enter, so a call to one leaves no trace in the log.
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (HRESULT failure = enter(Op::GetMixFormat); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // The complete block is handed out, extension included, because the engine may read past
        // the base structure when the tag is extensible. The caller owns it and frees it as task
        // memory.
        const std::vector<std::uint8_t> mix_format = fake_.mix_format_of(endpoint_id);
        void* block = CoTaskMemAlloc(mix_format.size());
        std::memcpy(block, mix_format.data(), mix_format.size());
        *format = static_cast<WAVEFORMATEX*>(block);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    // Start and Stop change no state beyond the log and the call count; queued packets can be read
    // whether or not the client was started.
    HRESULT STDMETHODCALLTYPE Start() override { return enter(Op::Start); }
    HRESULT STDMETHODCALLTYPE Stop() override { return enter(Op::Stop); }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (HRESULT failure = enter(Op::SetEventHandle); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // Every handle goes into this list for tests to compare, while client_events_ keeps just
        // the latest one per client, which is the one to signal.
        fake_.event_handles_.push_back(event);
        fake_.client_events_[name] = event;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::GetService); FAILED(failure)) return failure;
        // The stored Object pointer is cast first to the concrete class and then to the interface.
        // The object has two bases at different addresses, so putting the Object pointer into the
        // void result directly would give the caller a wrong address.
        if (IsEqualGUID(iid, interface_id<IAudioCaptureClient>())) {
            *result = static_cast<IAudioCaptureClient*>(
                static_cast<FakeCaptureClient*>(fake_.make_object("capture_client", endpoint_id)));
            // No AddRef here: a new object starts with one reference, and that one belongs to the
            // caller.
            return S_OK;
        }
        if (IsEqualGUID(iid, interface_id<IAudioRenderClient>())) {
            *result = static_cast<IAudioRenderClient*>(
                static_cast<FakeRenderClient*>(fake_.make_object("render_client", endpoint_id)));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

private:
    // Set by Initialize and read by GetBufferSize: a loopback client reports 48000 frames, any
    // other the size chosen for rendering.
    bool loopback_ = false;
};

// Devices do not follow their endpoint's invalidations, so their calls keep working after an
// unplug; only Activate looks at the endpoint's state.
class FakeDevice final : public FakeObject<IMMDevice> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::Activate); FAILED(failure)) return failure;
        if (!IsEqualGUID(iid, interface_id<IAudioClient>())) return E_NOINTERFACE;
        // Asks the state now, not as it was when the device was made, so a device obtained before
        // an unplug cannot activate a client after it. After invalidate_endpoint alone the state
        // is still active and a fresh client can be had.
        if (DWORD state = 0; SUCCEEDED(GetState(&state)) && state != DEVICE_STATE_ACTIVE) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *result = static_cast<IAudioClient*>(
            static_cast<FakeAudioClient*>(fake_.make_object("audio_client", endpoint_id)));
        return S_OK;
    }

    // Defined further down, since it needs the complete FakePropertyStore for its casts.
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** result) override;

    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        *id = nullptr;
        // The default render endpoint that exists without any script has no id to give.
        if (endpoint_id.empty()) return E_NOTIMPL;
        *id = task_text(endpoint_id);
        return *id ? S_OK : E_OUTOFMEMORY;
    }

    // A scripted endpoint's state; the unscripted default render endpoint is always active.
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        // No match, which includes the empty id, means active. The pointer is used under the lock
        // because the endpoint list may be replaced at any time.
        const Endpoint* endpoint = fake_.find_endpoint(endpoint_id);
        *state = endpoint ? endpoint->state : DEVICE_STATE_ACTIVE;
        return S_OK;
    }
};

// Holds the device's name under PKEY_Device_FriendlyName, if it has one.
class FakePropertyStore final : public FakeObject<IPropertyStore> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        // Done before anything can fail, so the caller may clear the value whatever is returned.
        PropVariantInit(value);
        if (HRESULT failure = enter(Op::GetValue); FAILED(failure)) return failure;
        // The name is copied under the lock and turned into task memory after it, so no pointer
        // into the endpoint list outlives the lock.
        std::u16string name;
        {
            std::lock_guard<std::mutex> lock(fake_.mutex_);
            const Endpoint* endpoint = fake_.find_endpoint(endpoint_id);
            if (endpoint) name = endpoint->name;
        }
        // An unknown key or a missing name reads as an empty value, as the system's do.
        if (!IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) || key.pid != PKEY_Device_FriendlyName.pid ||
            name.empty()) {
            return S_OK;
        }
        value->pwszVal = task_text(name);
        if (!value->pwszVal) return E_OUTOFMEMORY;
        // The type is set only once the text exists; on failed allocation the value stays empty
        // and clearing it frees nothing.
        value->vt = VT_LPWSTR;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }
};

HRESULT FakeDevice::OpenPropertyStore(DWORD access, IPropertyStore** result) {
    *result = nullptr;
    if (HRESULT failure = enter(Op::OpenPropertyStore); FAILED(failure)) return failure;
    // Checked after enter, so a request for write access is refused but still appears in the log.
    if (access != STGM_READ) return E_INVALIDARG;
    *result = static_cast<IPropertyStore*>(
        static_cast<FakePropertyStore*>(fake_.make_object("property_store", endpoint_id)));
    return S_OK;
}

// The active endpoints of one flow, as they were when it was made.
class FakeCollection final : public FakeObject<IMMDeviceCollection> {
public:
    // Holds ids rather than devices: unplugging an endpoint later changes neither the count nor
    // the indexes, and each Item call makes a new device with its own reference.
    FakeCollection(FakeAudio& fake, std::vector<std::u16string> ids) : FakeObject(fake), ids_(std::move(ids)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
        *count = static_cast<UINT32>(ids_.size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Item(UINT32 index, IMMDevice** result) override {
        *result = nullptr;
        // Valid indexes run from 0 to the count minus 1, so an empty collection refuses index 0 as
        // well.
        if (index >= ids_.size()) return E_INVALIDARG;
        *result = static_cast<IMMDevice*>(static_cast<FakeDevice*>(fake_.make_object("device", ids_[index])));
        return S_OK;
    }

private:
    std::vector<std::u16string> ids_;
};

// The way from the class factory to devices. Lookups read the endpoint list under mutex_ and leave
// that scope before making an object, since make_object locks the same mutex.
class FakeEnumerator final : public FakeObject<IMMDeviceEnumerator> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD state_mask,
                                                 IMMDeviceCollection** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::EnumAudioEndpoints); FAILED(failure)) return failure;
        // Only a single flow and the active state are supported; asking for all flows or for other
        // states fails instead of quietly returning a different list.
        if ((flow != eRender && flow != eCapture) || state_mask != DEVICE_STATE_ACTIVE) return E_INVALIDARG;
        std::vector<std::u16string> ids;
        {
            std::lock_guard<std::mutex> lock(fake_.mutex_);
            for (const Endpoint& endpoint : fake_.endpoints_) {
                // Without scripted endpoints this finds nothing, although GetDefaultAudioEndpoint
                // still offers a default output.
                if (endpoint.flow == flow && endpoint.state == DEVICE_STATE_ACTIVE) ids.push_back(endpoint.id);
            }
        }
        // Built here because its constructor needs the ids, which make_object cannot pass on. The
        // result pointer is taken before the move; ownership changes but the address does not.
        auto collection = std::make_unique<FakeCollection>(fake_, std::move(ids));
        *result = collection.get();
        fake_.adopt_object(std::move(collection), "collection");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::GetDefaultAudioEndpoint); FAILED(failure)) return failure;
        if ((flow != eRender && flow != eCapture) || role != eConsole) return E_INVALIDARG;
        std::u16string id;
        {
            std::lock_guard<std::mutex> lock(fake_.mutex_);
            // Once endpoints are scripted, an empty default id means that the flow has no default.
            // Without a script only the render flow has one, and its device carries the empty id,
            // which selects the fake's own mix format.
            if (fake_.has_endpoints_) {
                id = flow == eRender ? fake_.default_output_ : fake_.default_input_;
                if (id.empty()) return fake_not_found;
            } else if (flow != eRender) {
                return fake_not_found;
            }
        }
        *result = static_cast<IMMDevice*>(static_cast<FakeDevice*>(fake_.make_object("device", id)));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::GetDevice); FAILED(failure)) return failure;
        const std::u16string wanted = text_of(id);
        {
            std::lock_guard<std::mutex> lock(fake_.mutex_);
            // An unplugged endpoint is still found, because it stays in the list with its new
            // state; only unknown and empty ids are refused.
            if (wanted.empty() || !fake_.find_endpoint(wanted)) return fake_not_found;
        }
        *result = static_cast<IMMDevice*>(static_cast<FakeDevice*>(fake_.make_object("device", wanted)));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (HRESULT failure = enter(Op::RegisterEndpointNotificationCallback); FAILED(failure)) return failure;
        return fake_.register_notification_client(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (HRESULT failure = enter(Op::UnregisterEndpointNotificationCallback); FAILED(failure)) return failure;
        return fake_.unregister_notification_client(client);
    }
};

// A per-application activation: its result is fixed when it is made; each
// GetActivateResult hands out a new reference to the one audio client it activated.
class FakeActivationOperation final : public FakeObject<IActivateAudioInterfaceAsyncOperation> {
public:
    FakeActivationOperation(FakeAudio& fake, HRESULT result) : FakeObject(fake), result_(result) {}

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** activated) override {
        *activated = nullptr;
        if (HRESULT failure = enter(Op::GetActivateResult); FAILED(failure)) return failure;
        *result = result_;
        // There are two results: this method succeeded in reporting, while the activation's own
        // failure is in the first out parameter. A caller has to check both.
        if (FAILED(result_)) return S_OK;
        // Made with the operation's own reference; each caller gets one more.
        if (!client_) client_ = static_cast<FakeAudioClient*>(fake_.make_object("audio_client"));
        // After the first query the count is 2, one for the operation and one for the caller; a
        // second query makes it 3.
        client_->AddRef();
        *activated = static_cast<IAudioClient*>(client_);
        return S_OK;
    }

    // The operation's own reference to the client goes with the operation's last one.
    // client_ is read only once the last reference is gone: nobody can be in
    // GetActivateResult then, and the count's lock orders its write before this read.
    // (A completion thread drops its reference while the caller may still be writing.)
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG remaining = FakeObject::Release();
        // The exchange empties client_ before the release, so a surplus Release of the operation,
        // which also returns 0, does not release the client twice.
        if (remaining == 0 && client_) std::exchange(client_, nullptr)->Release();
        return remaining;
    }

private:
    HRESULT result_;
    // An owned reference, null until a query has succeeded.
    FakeAudioClient* client_ = nullptr;
};

// These two functions match the platform's hook signatures and forward to the installed fake. The
// outer object for aggregation is ignored.
HRESULT create_through_fake(REFCLSID clsid, IUnknown*, DWORD context, REFIID iid, void** result) {
    return installed_fake->create(clsid, context, iid, result);
}

HRESULT activate_through_fake(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                              IActivateAudioInterfaceCompletionHandler* handler,
                              IActivateAudioInterfaceAsyncOperation** operation) {
    return installed_fake->activate(device_path, iid, parameters, handler, operation);
}

}  // namespace

// ---- FakeAudio ----------------------------------------------------------------------------

FakeAudio::FakeAudio() : mix_format_(format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)) {
    // Comes before any hook is changed, so a refused second fake leaves the first one fully in
    // place.
    if (installed_fake) throw std::logic_error("only one FakeAudio may be installed at a time");
    installed_fake = this;
    // The earlier hooks are kept so that the destructor can put them back.
    previous_factory_ = kelvane::platform::set_class_factory(&create_through_fake);
    previous_activator_ = kelvane::platform::set_audio_interface_activator(&activate_through_fake);
}

FakeAudio::~FakeAudio() {
    // Comes first because those threads still use this fake, its operation objects and its mutex.
    join_completion_threads();
    // Drops the references held for completions that never came. The objects are still there at
    // this point, so a handler that holds one can release it.
    for (IActivateAudioInterfaceCompletionHandler* handler : pending_handlers_) handler->Release();
    kelvane::platform::set_audio_interface_activator(previous_activator_);
    kelvane::platform::set_class_factory(previous_factory_);
    installed_fake = nullptr;
    // Any interface pointer a test still holds is dead from here on, whatever its reference count
    // says.
    objects_.clear();
}

// The kind must be one of those listed, and mutex_ must not be held. Collections and activation
// operations take constructor arguments, so their callers build them and go straight to
// adopt_object.
FakeAudio::Object* FakeAudio::make_object(const std::string& kind, const std::u16string& endpoint_id) {
    std::unique_ptr<Object> object;
    if (kind == "enumerator") object = std::make_unique<FakeEnumerator>(*this);
    if (kind == "device") object = std::make_unique<FakeDevice>(*this);
    if (kind == "audio_client") object = std::make_unique<FakeAudioClient>(*this);
    if (kind == "capture_client") object = std::make_unique<FakeCaptureClient>(*this);
    if (kind == "render_client") object = std::make_unique<FakeRenderClient>(*this);
    if (kind == "property_store") object = std::make_unique<FakePropertyStore>(*this);
    object->endpoint_id = endpoint_id;
    if (kind == "audio_client" || kind == "capture_client" || kind == "render_client") {
        object->follows_endpoint = true;
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the present count as the baseline, so a client made after an invalidation works.
        // An endpoint never invalidated gets a fresh entry of 0.
        object->invalidations_seen = invalidations_[endpoint_id];
    }
    // A scripted endpoint's devices are named after it and numbered, since a listing
    // and a recording may each hold one.
    return adopt_object(std::move(object),
                        kind == "device" && !endpoint_id.empty() ? "device(" + ascii_of(endpoint_id) + ")" : kind);
}

// Names the object, gives it its first reference and takes ownership. The raw pointer returned
// stays valid until the FakeAudio is destroyed, however often the object is released.
FakeAudio::Object* FakeAudio::adopt_object(std::unique_ptr<Object> object, const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Audio clients are numbered in the order of activation (on the default output: 1
    // captures, 2 renders), and so are the kinds a recording or listing makes several of.
    int number = ++kinds_made_[kind];
    // Reference counts are kept by name, so kinds that exist several times at once need numbers to
    // keep their counts apart.
    const bool numbered = kind == "audio_client" || kind == "property_store" || kind == "collection" ||
                          kind == "activation" || kind.rfind("device(", 0) == 0;
    // The second audio client becomes "audio_client_2", the first device of endpoint "out" becomes
    // "device(out)#1", and an enumerator is just "enumerator".
    object->name = !numbered ? kind : kind.back() == ')' ? kind + "#" + std::to_string(number)
                                                           : kind + "_" + std::to_string(number);
    live_references_[object->name] = 1;
    Object* made = object.get();
    objects_.push_back(std::move(object));
    return made;
}

// Records the request, makes the operation and completes it as the script says: during this call,
// later from another thread, or not at all. An injected failure or a missing argument returns
// before anything is added to activation_calls_, though the call log has it.
HRESULT FakeAudio::activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* parameters,
                            IActivateAudioInterfaceCompletionHandler* handler,
                            IActivateAudioInterfaceAsyncOperation** operation) {
    if (operation) *operation = nullptr;
    if (HRESULT failure = enter("", Op::ActivateAudioInterface); FAILED(failure)) return failure;
    if (!handler || !operation) return E_INVALIDARG;

    ActivationCall call;
    call.device_path = text_of(device_path);
    call.iid = iid;
    call.calling_thread = std::this_thread::get_id();
    if (parameters) {
        call.value_type = parameters->vt;
        if (parameters->vt == VT_BLOB && parameters->blob.pBlobData) {
            // Copied because the parameters belong to the caller and need not outlive this call.
            call.blob.assign(parameters->blob.pBlobData, parameters->blob.pBlobData + parameters->blob.cbSize);
        }
    }
    void* agile = nullptr;
    if (SUCCEEDED(handler->QueryInterface(interface_id<IAgileObject>(), &agile)) && agile) {
        call.handler_is_agile = true;
        // The query added a reference; only the answer matters, so it is given back at once.
        static_cast<IUnknown*>(agile)->Release();
    }
    ActivationScript script;
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script = activation_script_;
        activation_calls_.push_back(call);
        // The completion finds its record by index, since later activations may make the vector
        // move its elements.
        index = activation_calls_.size() - 1;
    }
    auto* made = static_cast<FakeActivationOperation*>(
        adopt_object(std::make_unique<FakeActivationOperation>(*this, script.activate_result), "activation"));
    *operation = made;  // the caller's reference

    // Shared, because a completing thread reads it after this function's locals are gone.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto complete = [this, index, handler, made, returned] {
        {
            // The lock covers only the record. The handler is called without it, as it will
            // normally call GetActivateResult, which locks mutex_ itself.
            std::lock_guard<std::mutex> lock(mutex_);
            activation_calls_[index].completing_thread = std::this_thread::get_id();
            activation_calls_[index].completed_before_return = !returned->load();
        }
        handler->ActivateCompleted(made);
    };
    switch (script.completion) {
        case Completion::before_return:
            // No extra references are needed here: the caller's own keep the handler and the
            // operation alive during its call.
            complete();
            break;
        case Completion::from_another_thread: {
            // The thread holds the handler and the operation until it has completed.
            handler->AddRef();
            // Has to come before the lock below, since AddRef takes mutex_ too.
            made->AddRef();
            std::lock_guard<std::mutex> lock(mutex_);
            completion_threads_.emplace_back([complete, handler, made, returned] {
                while (!returned->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Late enough that the caller waits for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Completes first and releases afterwards. If the caller has already let go of the
                // operation, the Release that follows is its last and also drops the operation's
                // audio client reference.
                complete();
                made->Release();
                handler->Release();
            });
            break;
        }
        case Completion::never: {
            handler->AddRef();
            std::lock_guard<std::mutex> lock(mutex_);
            // This reference is given back only in the destructor, so the handler outlives a
            // caller that gives up waiting.
            pending_handlers_.push_back(handler);
            break;
        }
    }
    // Set as the last step: it lets the completing thread go on and makes completions from here on
    // count as after the return.
    returned->store(true);
    return S_OK;
}

// The caller must hold mutex_ and use the pointer only while holding it, because set_endpoints and
// plug_endpoint may move or replace the elements.
const Endpoint* FakeAudio::find_endpoint(const std::u16string& id) const {
    for (const Endpoint& endpoint : endpoints_) {
        if (endpoint.id == id) return &endpoint;
    }
    return nullptr;
}

Endpoint* FakeAudio::find_endpoint(const std::u16string& id) {
    // Reuses the const search; casting the const away is allowed because this overload is called
    // on a non-const fake.
    return const_cast<Endpoint*>(static_cast<const FakeAudio&>(*this).find_endpoint(id));
}

// Takes mutex_ itself, unlike find_endpoint, so it must not be called with the lock held.
bool FakeAudio::invalidated(const Object& object) const {
    if (!object.follows_endpoint) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = invalidations_.find(object.endpoint_id);
    return found != invalidations_.end() && found->second > object.invalidations_seen;
}

HRESULT FakeAudio::register_notification_client(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    // Recursive, so a client may register or unregister from inside a callback, when tell_clients
    // already holds the mutex on that thread.
    std::lock_guard<std::recursive_mutex> lock(notification_mutex_);
    if (std::find(notification_clients_.begin(), notification_clients_.end(), client) != notification_clients_.end()) {
        return E_INVALIDARG;
    }
    notification_clients_.push_back(client);
    // This reference belongs to the registration and is given back on unregistering. A client
    // registered twice is refused above, so there is one per client.
    client->AddRef();
    return S_OK;
}

HRESULT FakeAudio::unregister_notification_client(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    // Waits for a client being told on another thread.
    std::lock_guard<std::recursive_mutex> lock(notification_mutex_);
    auto found = std::find(notification_clients_.begin(), notification_clients_.end(), client);
    if (found == notification_clients_.end()) return fake_not_found;
    // The entry goes before the reference, since the Release may destroy the client.
    notification_clients_.erase(found);
    client->Release();
    return S_OK;
}

// Must be called without mutex_, as a client may call back into the enumerator or its devices. The
// notification mutex is held for the whole round, which is why unregistering on another thread
// waits until the round is over.
void FakeAudio::tell_clients(const std::function<void(IMMNotificationClient*)>& notify) {
    std::lock_guard<std::recursive_mutex> lock(notification_mutex_);
    // Iterates over a copy because a callback may change the list. A client registered during the
    // round is not told until the next one.
    const std::vector<IMMNotificationClient*> told = notification_clients_;
    for (IMMNotificationClient* client : told) {
        const auto end = notification_clients_.end();
        if (std::find(notification_clients_.begin(), end, client) == end) continue;  // unregistered meanwhile
        // Keeps the client alive through its own callback, even if it unregisters there and loses
        // the registration's reference.
        client->AddRef();
        notify(client);
        client->Release();
    }
}

void FakeAudio::change_default_endpoint(EDataFlow flow, std::u16string default_id) {
    // Converted before default_id is moved away below.
    const std::basic_string<WCHAR> id = wide_of(default_id);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!has_endpoints_) throw std::logic_error("change_default_endpoint needs set_endpoints first");
        (flow == eRender ? default_output_ : default_input_) = std::move(default_id);
    }
    // Each client gets three calls for one change, one per role, and one that cares for a single
    // role has to filter. An empty id is passed as null, meaning that no default is left.
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        tell_clients([&](IMMNotificationClient* client) {
            client->OnDefaultDeviceChanged(flow, role, id.empty() ? nullptr : id.c_str());
        });
    }
}

void FakeAudio::unplug_endpoint(const std::u16string& unplugged, DWORD state) {
    const std::basic_string<WCHAR> id = wide_of(unplugged);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Endpoint* endpoint = find_endpoint(unplugged);
        if (!endpoint) throw std::logic_error("unplug_endpoint: no such endpoint");
        endpoint->state = state;
        // The state alone only stops new activations; raising the count is what makes the existing
        // clients fail. The default ids are left as they are, so a test that moves the default
        // calls change_default_endpoint as well.
        ++invalidations_[unplugged];
    }
    tell_clients([&](IMMNotificationClient* client) { client->OnDeviceStateChanged(id.c_str(), state); });
}

void FakeAudio::plug_endpoint(Endpoint plugged) {
    // Copied first, because plugged is moved into the list before the clients are told.
    const std::basic_string<WCHAR> id = wide_of(plugged.id);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        has_endpoints_ = true;
        plugged.state = DEVICE_STATE_ACTIVE;
        // A known endpoint is replaced whole, with its name and format. Its invalidation count is
        // kept, so clients from before an unplug stay dead while new ones work.
        if (Endpoint* endpoint = find_endpoint(plugged.id)) {
            known = true;
            *endpoint = std::move(plugged);
        } else {
            endpoints_.push_back(std::move(plugged));
        }
    }
    tell_clients([&](IMMNotificationClient* client) {
        // A returning endpoint is announced as a state change, and only one with a new id as
        // added.
        if (known) {
            client->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE);
        } else {
            client->OnDeviceAdded(id.c_str());
        }
    });
}

// Existing clients of the endpoint start to fail, but its state stays active and nobody is
// notified. The empty id reaches the clients of the unscripted default output.
void FakeAudio::invalidate_endpoint(const std::u16string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++invalidations_[id];
}

std::vector<IMMNotificationClient*> FakeAudio::notification_clients() const {
    std::lock_guard<std::recursive_mutex> lock(notification_mutex_);
    return notification_clients_;
}

// The caller must hold mutex_. An empty or unknown id gives the fake's own format, and the result
// is a copy that stays good after the lock.
std::vector<std::uint8_t> FakeAudio::mix_format_of(const std::u16string& endpoint_id) const {
    const Endpoint* endpoint = endpoint_id.empty() ? nullptr : find_endpoint(endpoint_id);
    return endpoint ? endpoint->mix_format : mix_format_;
}

// The call is logged before the class and the interface are checked, so wrong requests show up in
// the log as well. The context is ignored.
HRESULT FakeAudio::create(REFCLSID clsid, DWORD, REFIID iid, void** result) {
    *result = nullptr;
    if (HRESULT failure = enter("", Op::CoCreateInstance); FAILED(failure)) return failure;
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
    if (!IsEqualGUID(iid, interface_id<IMMDeviceEnumerator>())) return E_NOINTERFACE;
    *result = static_cast<IMMDeviceEnumerator*>(static_cast<FakeEnumerator*>(make_object("enumerator")));
    return S_OK;
}

// The common gate of the scripted calls. An empty object name, used for the free functions, logs
// the bare function name.
HRESULT FakeAudio::enter(const std::string& object, Op op) {
    std::function<void(int)> hook;
    int call = 0;
    HRESULT result = S_OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted per Op over all objects: if client 1 is started and then client 2, the second
        // start is call 2 for failures and hooks.
        call = ++call_counts_[op];
        calls_.push_back(object.empty() ? std::string(op_name(op)) : object + "." + op_name(op));
        auto hook_entry = hooks_.find(op);
        if (hook_entry != hooks_.end()) hook = hook_entry->second;
        auto failure_entry = failures_.find(op);
        if (failure_entry != failures_.end()) {
            auto& by_call = failure_entry->second;
            // A result set for this exact call wins over the one under 0, which applies to every
            // call. With A under 0 and B under 3, calls 1 and 2 give A, call 3 gives B and call 4
            // gives A again.
            if (auto nth = by_call.find(call); nth != by_call.end()) {
                result = nth->second;
            } else if (auto every = by_call.find(0); every != by_call.end()) {
                result = every->second;
            }
        }
    }
    // Runs without the lock, so a hook can queue packets, unplug endpoints or set failures. This
    // call's result is already chosen, so a failure set in the hook first applies to the next call
    // of that Op.
    if (hook) hook(call);
    return result;
}

// Every Release is logged, surplus ones too, but only the one that brings the count to 0 adds to
// destroyed_, which therefore shows the order in which objects went.
void FakeAudio::note_release(Object& object, ULONG remaining, bool over_release) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(object.name + ".Release");
    if (over_release) {
        ++over_releases_;
    } else if (remaining == 0) {
        destroyed_.push_back(object.name);
    }
}

void FakeAudio::set_mix_format(std::vector<std::uint8_t> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    mix_format_ = std::move(block);
}

void FakeAudio::set_render_buffer_frames(UINT32 frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    render_buffer_frames_ = frames;
}

void FakeAudio::set_endpoints(std::vector<Endpoint> endpoints, std::u16string default_output,
                              std::u16string default_input) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even for an empty list, which therefore means a system without devices and not the
    // built-in default output. Clients are not notified.
    has_endpoints_ = true;
    endpoints_ = std::move(endpoints);
    default_output_ = std::move(default_output);
    default_input_ = std::move(default_input);
}

void FakeAudio::script_activation(ActivationScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    activation_script_ = script;
}

void FakeAudio::queue_packet(Packet packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
    // Signalled after the packet is in the queue, so an event-driven reader that wakes finds it
    // there.
    signal_client_events();
}

void FakeAudio::signal_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_client_events();
}

// The caller must hold mutex_. It also keeps a Release from dropping the count between the check
// and the signal, so the event cannot be closed in that gap.
void FakeAudio::signal_client_events() {
    // Only clients still referenced: the engine closes an event once it has released
    // the client it gave it to.
    for (const auto& [client, event] : client_events_) {
        if (live_references_[client] > 0) SetEvent(event);
    }
}

// Calls are numbered from 1 and 0 stands for every call. Setting the same Op and number again
// replaces the earlier result.
void FakeAudio::fail(Op op, int nth, HRESULT result) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op][nth] = result;
}

// One hook per Op, a later one replacing it; the hook receives the call number. An empty function
// switches it off.
void FakeAudio::on_call(Op op, std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[op] = std::move(hook);
}

std::vector<std::string> FakeAudio::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeAudio::calls_except_polling() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> kept;
    for (const std::string& call : calls_) {
        // Keeps names that do not start with the prefix. How often a capture client is polled
        // depends on timing, so those calls cannot be compared exactly, but its Release can.
        if (call.rfind("capture_client.", 0) != 0 || call == "capture_client.Release") kept.push_back(call);
    }
    return kept;
}

int FakeAudio::call_count(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = call_counts_.find(op);
    return entry == call_counts_.end() ? 0 : entry->second;
}

std::vector<std::string> FakeAudio::destroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
}

// Whatever still has a reference; after a balanced run the list is empty.
std::vector<std::string> FakeAudio::alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, references] : live_references_) {
        if (references > 0) names.push_back(name);
    }
    return names;
}

int FakeAudio::over_releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return over_releases_;
}

std::vector<InitializeCall> FakeAudio::initialize_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialize_calls_;
}

std::vector<std::uint8_t> FakeAudio::released_render_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_render_bytes_;
}

UINT32 FakeAudio::released_render_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_render_frames_;
}

// Counts the waiting packets only; one handed out by GetBuffer and not yet released is not
// included.
std::size_t FakeAudio::packets_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

std::vector<HANDLE> FakeAudio::event_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_handles_;
}

// A completing thread fills in its part of a record later, so those fields are settled only after
// join_completion_threads.
std::vector<ActivationCall> FakeAudio::activation_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activation_calls_;
}

void FakeAudio::join_completion_threads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but joined without it, since the threads need mutex_ to finish.
        // A second call finds the list empty and returns at once.
        threads.swap(completion_threads_);
    }
    for (std::thread& thread : threads) thread.join();
}

// True once the queue is empty and the last packet has been released, at once if that already
// holds; false on timeout. The wait gives up mutex_, so the capture side can go on meanwhile.
bool FakeAudio::wait_until_drained(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return packets_.empty() && !packet_out_; });
}

}  // namespace kelvane::fake
