#include "fake_audio.h"

#include "com_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvane::fake {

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
    }
    return "?";
}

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

std::vector<std::uint8_t> extensible_format_block(WORD channels, DWORD rate, WORD bits, WORD sub_format_tag) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = channels == 2 ? 0x3 : 0;
    format.SubFormat = GUID{sub_format_tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    std::vector<std::uint8_t> block(sizeof format);
    std::memcpy(block.data(), &format, sizeof format);
    return block;
}

// ---- The fake's COM objects ------------------------------------------------------------

struct FakeAudio::Object {
    virtual ~Object() = default;
    std::string name;
};

namespace {

FakeAudio* installed_fake = nullptr;

// Reference counting shared by every fake object. Objects stay allocated until the
// FakeAudio goes, so a Release too many is counted instead of touching freed memory.
template <class Interface>
class FakeObject : public Interface, public FakeAudio::Object {
public:
    explicit FakeObject(FakeAudio& fake) : fake_(fake) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        return kelvane::platform::query_single_interface<Interface>(this, iid, result);
    }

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
            if (references == 0) {
                over_release = true;
            } else {
                remaining = static_cast<ULONG>(--references);
            }
        }
        fake_.note_release(*this, remaining, over_release);
        return remaining;
    }

protected:
    HRESULT enter(Op op) { return fake_.enter(name, op); }

    FakeAudio& fake_;
};

class FakeCaptureClient final : public FakeObject<IAudioCaptureClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* counter_position) override {
        if (HRESULT failure = enter(Op::CaptureGetBuffer); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        if (device_position) *device_position = 0;
        if (counter_position) *counter_position = 0;
        if (fake_.packets_.empty()) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        fake_.packet_out_ = std::make_unique<Packet>(std::move(fake_.packets_.front()));
        fake_.packets_.pop_front();
        *data = fake_.packet_out_->null_data ? nullptr : fake_.packet_out_->bytes.data();
        *frames = fake_.packet_out_->frames;
        *flags = fake_.packet_out_->flags;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        HRESULT result = enter(Op::CaptureReleaseBuffer);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        fake_.packet_out_.reset();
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

class FakeRenderClient final : public FakeObject<IAudioRenderClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        if (HRESULT failure = enter(Op::RenderGetBuffer); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        WAVEFORMATEX format;
        std::memcpy(&format, fake_.mix_format_.data(), sizeof format);
        // Filled with a pattern, so a test sees whether the engine wrote silence.
        fake_.render_buffer_.assign(static_cast<std::size_t>(frames) * format.nBlockAlign, 0xA5);
        *data = fake_.render_buffer_.data();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD) override {
        HRESULT result = enter(Op::RenderReleaseBuffer);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        fake_.released_render_bytes_ = fake_.render_buffer_;
        fake_.released_render_frames_ = frames;
        return result;
    }
};

class FakeAudioClient final : public FakeObject<IAudioClient> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID session) override {
        HRESULT result = enter(Op::Initialize);
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        InitializeCall call{name, share_mode, stream_flags, buffer_duration, periodicity, {}, session == nullptr};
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

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (HRESULT failure = enter(Op::GetMixFormat); FAILED(failure)) return failure;
        std::lock_guard<std::mutex> lock(fake_.mutex_);
        void* block = CoTaskMemAlloc(fake_.mix_format_.size());
        std::memcpy(block, fake_.mix_format_.data(), fake_.mix_format_.size());
        *format = static_cast<WAVEFORMATEX*>(block);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return enter(Op::Start); }
    HRESULT STDMETHODCALLTYPE Stop() override { return enter(Op::Stop); }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::GetService); FAILED(failure)) return failure;
        if (IsEqualGUID(iid, interface_id<IAudioCaptureClient>())) {
            *result = static_cast<IAudioCaptureClient*>(
                static_cast<FakeCaptureClient*>(fake_.make_object("capture_client")));
            return S_OK;
        }
        if (IsEqualGUID(iid, interface_id<IAudioRenderClient>())) {
            *result =
                static_cast<IAudioRenderClient*>(static_cast<FakeRenderClient*>(fake_.make_object("render_client")));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

private:
    bool loopback_ = false;
};

class FakeDevice final : public FakeObject<IMMDevice> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::Activate); FAILED(failure)) return failure;
        if (!IsEqualGUID(iid, interface_id<IAudioClient>())) return E_NOINTERFACE;
        *result = static_cast<IAudioClient*>(static_cast<FakeAudioClient*>(fake_.make_object("audio_client")));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD*) override { return E_NOTIMPL; }
};

class FakeEnumerator final : public FakeObject<IMMDeviceEnumerator> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** result) override {
        *result = nullptr;
        if (HRESULT failure = enter(Op::GetDefaultAudioEndpoint); FAILED(failure)) return failure;
        if (flow != eRender || role != eConsole) return E_INVALIDARG;
        *result = static_cast<IMMDevice*>(static_cast<FakeDevice*>(fake_.make_object("device")));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
};

HRESULT create_through_fake(REFCLSID clsid, IUnknown*, DWORD context, REFIID iid, void** result) {
    return installed_fake->create(clsid, context, iid, result);
}

}  // namespace

// ---- FakeAudio ----------------------------------------------------------------------------

FakeAudio::FakeAudio() : mix_format_(format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)) {
    if (installed_fake) throw std::logic_error("only one FakeAudio may be installed at a time");
    installed_fake = this;
    previous_factory_ = kelvane::platform::set_class_factory(&create_through_fake);
}

FakeAudio::~FakeAudio() {
    kelvane::platform::set_class_factory(previous_factory_);
    installed_fake = nullptr;
    objects_.clear();
}

FakeAudio::Object* FakeAudio::make_object(const std::string& kind) {
    std::unique_ptr<Object> object;
    if (kind == "enumerator") object = std::make_unique<FakeEnumerator>(*this);
    if (kind == "device") object = std::make_unique<FakeDevice>(*this);
    if (kind == "audio_client") object = std::make_unique<FakeAudioClient>(*this);
    if (kind == "capture_client") object = std::make_unique<FakeCaptureClient>(*this);
    if (kind == "render_client") object = std::make_unique<FakeRenderClient>(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    // Audio clients are numbered in the order of activation: 1 captures, 2 renders.
    int number = ++kinds_made_[kind];
    object->name = kind == "audio_client" ? kind + "_" + std::to_string(number) : kind;
    live_references_[object->name] = 1;
    Object* made = object.get();
    objects_.push_back(std::move(object));
    return made;
}

HRESULT FakeAudio::create(REFCLSID clsid, DWORD, REFIID iid, void** result) {
    *result = nullptr;
    if (HRESULT failure = enter("", Op::CoCreateInstance); FAILED(failure)) return failure;
    if (!IsEqualGUID(clsid, CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
    if (!IsEqualGUID(iid, interface_id<IMMDeviceEnumerator>())) return E_NOINTERFACE;
    *result = static_cast<IMMDeviceEnumerator*>(static_cast<FakeEnumerator*>(make_object("enumerator")));
    return S_OK;
}

HRESULT FakeAudio::enter(const std::string& object, Op op) {
    std::function<void(int)> hook;
    int call = 0;
    HRESULT result = S_OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call = ++call_counts_[op];
        calls_.push_back(object.empty() ? std::string(op_name(op)) : object + "." + op_name(op));
        auto hook_entry = hooks_.find(op);
        if (hook_entry != hooks_.end()) hook = hook_entry->second;
        auto failure_entry = failures_.find(op);
        if (failure_entry != failures_.end()) {
            auto& by_call = failure_entry->second;
            if (auto nth = by_call.find(call); nth != by_call.end()) {
                result = nth->second;
            } else if (auto every = by_call.find(0); every != by_call.end()) {
                result = every->second;
            }
        }
    }
    if (hook) hook(call);
    return result;
}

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

void FakeAudio::queue_packet(Packet packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
}

void FakeAudio::fail(Op op, int nth, HRESULT result) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op][nth] = result;
}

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

std::size_t FakeAudio::packets_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

bool FakeAudio::wait_until_drained(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return packets_.empty() && !packet_out_; });
}

}  // namespace kelvane::fake
