// The engine against the machine's real Core Audio, activated through the platform's
// own CoCreateInstance (the first test only puts counting stand-ins in front of the
// enumerator and the device it hands out). Under Wine, scripts/test_windows.sh gives
// it a private sound server whose default sink is the default playback device.
//
// - The loopback start sequence must get exactly as far as the platform allows: the
//   test first walks the same calls itself to find the first one the platform refuses,
//   then requires the engine's message for that step, the interfaces a failed start
//   keeps, and that destroying the recorder gives back exactly one reference to each.
// - The capture thread, its packet conversion, the WAV writer and stop run against a
//   real capture client: a plain (not loopback) capture stream on the default
//   recording device, which on the test server is the monitor of the default sink,
//   while the test plays a known signal into that sink.
//
// A tone that comes back broken is held against a witness where there is one: a
// recording of the same sink's monitor made beside the test, outside Wine, by the
// sound server's own client (scripts/test_windows.sh starts it and names it in
// KELVANE_WITNESS_RECORDING, raw samples in the format of KELVANE_WITNESS_FORMAT).
// A break that the witness shows too was made by the server, not by the capture path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_recorder_impl.h"
#include "platform_probes.h"
#include "recorder_seam.h"
#include "sample_conversion.h"
#include "wav_reader.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr REFERENCE_TIME one_second = platform::reference_time_per_second;

// A line of information for the log of the run.
void note(const std::string& text) { std::cout << "note: " << text << std::endl; }

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

std::string guid_text(const GUID& guid) {
    wchar_t wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    std::string text;
    for (const wchar_t* c = wide; *c; ++c) text += static_cast<char>(*c);
    return text;
}

std::string narrow(const wchar_t* wide) {
    std::string text;
    for (; wide && *wide; ++wide) text += *wide < 0x80 ? static_cast<char>(*wide) : '?';
    return text;
}

std::string platform_name() {
    using WineVersion = const char*(CDECL*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto wine_version = ntdll ? reinterpret_cast<WineVersion>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                              : nullptr;
    return wine_version ? std::string("Wine ") + wine_version() : std::string("Windows");
}

// A mix format block as the device gave it (header plus extension).
using FormatBlock = std::vector<std::uint8_t>;

FormatBlock copy_format(const WAVEFORMATEX* format) {
    const std::size_t size = sizeof(WAVEFORMATEX) + format->cbSize;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
    return FormatBlock(bytes, bytes + size);
}

WAVEFORMATEX head_of(const FormatBlock& block) {
    WAVEFORMATEX head;
    std::memcpy(&head, block.data(), sizeof head);
    return head;
}

bool is_extensible(const FormatBlock& block) {
    return head_of(block).wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
           block.size() >= sizeof(WAVEFORMATEXTENSIBLE);
}

WAVEFORMATEXTENSIBLE extensible_of(const FormatBlock& block) {
    WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, block.data(), sizeof format);
    return format;
}

// True when the samples are 32-bit IEEE floats, read from the tag or the sub-format.
bool holds_float32(const FormatBlock& block) {
    const WAVEFORMATEX head = head_of(block);
    if (head.wBitsPerSample != 32) return false;
    if (head.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    return is_extensible(block) && IsEqualGUID(extensible_of(block).SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

std::string describe(const FormatBlock& block) {
    const WAVEFORMATEX head = head_of(block);
    char text[160];
    std::snprintf(text, sizeof text, "tag 0x%04X, %u channels, %lu Hz, %u bits, block align %u, cbSize %u",
                  head.wFormatTag, head.nChannels, static_cast<unsigned long>(head.nSamplesPerSec),
                  head.wBitsPerSample, head.nBlockAlign, head.cbSize);
    std::string description = text;
    if (is_extensible(block)) {
        const WAVEFORMATEXTENSIBLE format = extensible_of(block);
        std::snprintf(text, sizeof text, "; extensible: valid bits %u, channel mask 0x%lX, sub-format ",
                      format.Samples.wValidBitsPerSample, static_cast<unsigned long>(format.dwChannelMask));
        description += text + guid_text(format.SubFormat);
        if (IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) description += " (IEEE float)";
        if (IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) description += " (PCM)";
    }
    return description;
}

// Releases an interface it owns when it goes.
template <class Interface>
struct Owned {
    Interface* pointer = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    void reset() {
        if (pointer) pointer->Release();
        pointer = nullptr;
    }
    void** out() { return reinterpret_cast<void**>(&pointer); }
    Interface* operator->() const { return pointer; }
    Interface* release() {
        Interface* handed = pointer;
        pointer = nullptr;
        return handed;
    }
};

struct TaskMemory {
    WAVEFORMATEX* format = nullptr;
    ~TaskMemory() { CoTaskMemFree(format); }
};

// Joins the multithreaded apartment for the length of a test, so that every object
// the test holds lives in an apartment that outlasts the recorder's own membership.
class InApartment : public testing::Test {
protected:
    void SetUp() override {
        const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_TRUE(joined == S_OK || joined == S_FALSE) << hex(joined);
        joined_ = true;
        directory_ = probe::make_private_directory(testing::TempDir(), "wine_loopback_");
        note("platform: " + platform_name());
    }
    void TearDown() override {
        std::error_code ignored;
        if (!directory_.empty()) fs::remove_all(directory_, ignored);
        if (joined_) CoUninitialize();
    }

    bool joined_ = false;
    fs::path directory_;
};

// ---- The loopback start sequence -----------------------------------------------------------

// The engine's start, call by call with the engine's arguments, and the message the
// engine gives when that call fails.
enum Step { create_enumerator, default_device, activate, mix_format, initialize, buffer_size, capture_client, start };
const char* const step_names[] = {"CoCreateInstance",        "GetDefaultAudioEndpoint(eRender)",
                                  "Activate(IAudioClient)",  "GetMixFormat",
                                  "Initialize(loopback)",    "GetBufferSize",
                                  "GetService(capture)",     "Start"};
const char* const step_messages[] = {"Failed to create device enumerator", "Failed to get default audio device",
                                     "Failed to activate audio client",    "Failed to get mix format",
                                     "Failed to initialize audio client (loopback mode)",
                                     "Failed to get buffer size",          "Failed to get capture client",
                                     "Failed to start audio client"};
constexpr int step_count = 8;

struct Walk {
    int refused = -1;  // the first step the platform refused, -1 when none was
    HRESULT refusal = S_OK;
    FormatBlock mix_format;  // empty unless GetMixFormat answered
};

Walk walk_loopback_start() {
    Walk walk;
    auto done = [&walk](int step, HRESULT result) {
        note(std::string("  ") + step_names[step] + " -> " + hex(result));
        if (FAILED(result)) {
            walk.refused = step;
            walk.refusal = result;
        }
        return FAILED(result);
    };
    Owned<IMMDeviceEnumerator> enumerator;
    Owned<IMMDevice> device;
    Owned<IAudioClient> client;
    Owned<IAudioCaptureClient> capture;
    TaskMemory format;
    UINT32 frames = 0;
    note("the loopback start sequence, walked directly:");
    if (done(create_enumerator, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                 interface_id<IMMDeviceEnumerator>(), enumerator.out())) ||
        done(default_device, enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device.pointer)) ||
        done(activate, device->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr, client.out())) ||
        done(mix_format, client->GetMixFormat(&format.format))) {
        return walk;
    }
    walk.mix_format = copy_format(format.format);
    if (done(initialize, client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, one_second, 0,
                                            format.format, nullptr)) ||
        done(buffer_size, client->GetBufferSize(&frames)) ||
        done(capture_client, client->GetService(interface_id<IAudioCaptureClient>(), capture.out())) ||
        done(start, client->Start())) {
        return walk;
    }
    client->Stop();
    return walk;
}

// Counts the references the engine takes and gives back on one real object, which it
// reaches only through this stand-in. The stand-in holds one reference to the real
// object until its own count ends, and stays allocated until the test is over, so
// that a Release too many is counted instead of touching freed memory. Every
// interface the engine obtains during its start comes through such a stand-in, so
// the test checks what the engine itself takes and gives back, whatever the
// platform's objects count (Wine's capture and render clients forward AddRef and
// Release to their audio client, so they share its count).
class Counted {
public:
    explicit Counted(std::string name) : name_(std::move(name)) {}
    virtual ~Counted() = default;
    const std::string& name() const { return name_; }
    long references() const { return references_.load(); }
    int over_releases() const { return over_releases_.load(); }
    virtual IUnknown* real_object() const = 0;

protected:
    std::string name_;
    std::atomic<long> references_{1};
    std::atomic<int> over_releases_{0};
};

template <class Interface>
class CountingProxy : public Interface, public Counted {
public:
    CountingProxy(const char* name, Interface* real) : Counted(name), real_(real) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (!result) return E_POINTER;
        if (IsEqualGUID(iid, interface_id<IUnknown>()) || IsEqualGUID(iid, interface_id<Interface>())) {
            AddRef();
            *result = static_cast<Interface*>(this);
            return S_OK;
        }
        return real_ ? real_->QueryInterface(iid, result) : E_UNEXPECTED;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long remaining = --references_;
        if (remaining < 0) {
            ++over_releases_;
            references_ = 0;
            return 0;
        }
        if (remaining == 0 && real_) {
            real_->Release();
            real_ = nullptr;
        }
        return static_cast<ULONG>(remaining);
    }
    IUnknown* real_object() const override { return real_; }

protected:
    Interface* real_;
};

// The stand-ins handed out during one test, in the order they were made.
struct Proxies {
    std::vector<std::unique_ptr<Counted>> all;
    int factory_calls = 0;

    template <class Proxy, class Interface>
    Interface* wrap(const char* name, Interface* real) {
        auto proxy = std::make_unique<Proxy>(name, real);
        Interface* handed = proxy.get();
        all.push_back(std::move(proxy));
        return handed;
    }
    std::vector<Counted*> named(const std::string& name) const {
        std::vector<Counted*> found;
        for (const auto& proxy : all) {
            if (proxy->name() == name) found.push_back(proxy.get());
        }
        return found;
    }
} proxies;

class CaptureClientProxy final : public CountingProxy<IAudioCaptureClient> {
public:
    using CountingProxy::CountingProxy;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                        UINT64* counter) override {
        return real_->GetBuffer(data, frames, flags, position, counter);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override { return real_->ReleaseBuffer(frames); }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override { return real_->GetNextPacketSize(frames); }
};

class RenderClientProxy final : public CountingProxy<IAudioRenderClient> {
public:
    using CountingProxy::CountingProxy;
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override { return real_->GetBuffer(frames, data); }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        return real_->ReleaseBuffer(frames, flags);
    }
};

class AudioClientProxy final : public CountingProxy<IAudioClient> {
public:
    using CountingProxy::CountingProxy;
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME period, const WAVEFORMATEX* format,
                                         LPCGUID session) override {
        return real_->Initialize(mode, flags, duration, period, format, session);
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override { return real_->GetBufferSize(frames); }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        return real_->GetStreamLatency(latency);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override { return real_->GetCurrentPadding(frames); }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        return real_->IsFormatSupported(mode, format, closest);
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override { return real_->GetMixFormat(format); }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* normal, REFERENCE_TIME* minimum) override {
        return real_->GetDevicePeriod(normal, minimum);
    }
    HRESULT STDMETHODCALLTYPE Start() override { return real_->Start(); }
    HRESULT STDMETHODCALLTYPE Stop() override { return real_->Stop(); }
    HRESULT STDMETHODCALLTYPE Reset() override { return real_->Reset(); }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override { return real_->SetEventHandle(event); }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** result) override {
        const HRESULT answer = real_->GetService(iid, result);
        if (SUCCEEDED(answer) && result && *result) {
            if (IsEqualGUID(iid, interface_id<IAudioCaptureClient>())) {
                *result = proxies.wrap<CaptureClientProxy>("capture client", static_cast<IAudioCaptureClient*>(*result));
            } else if (IsEqualGUID(iid, interface_id<IAudioRenderClient>())) {
                *result = proxies.wrap<RenderClientProxy>("render client", static_cast<IAudioRenderClient*>(*result));
            }
        }
        return answer;
    }
};

class DeviceProxy final : public CountingProxy<IMMDevice> {
public:
    using CountingProxy::CountingProxy;
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* parameters, void** result) override {
        const HRESULT answer = real_->Activate(iid, context, parameters, result);
        if (SUCCEEDED(answer) && result && *result && IsEqualGUID(iid, interface_id<IAudioClient>())) {
            *result = proxies.wrap<AudioClientProxy>("audio client", static_cast<IAudioClient*>(*result));
        }
        return answer;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        return real_->OpenPropertyStore(access, store);
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override { return real_->GetId(id); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override { return real_->GetState(state); }
};

class EnumeratorProxy final : public CountingProxy<IMMDeviceEnumerator> {
public:
    using CountingProxy::CountingProxy;
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) override {
        return real_->EnumAudioEndpoints(flow, mask, devices);
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** result) override {
        const HRESULT answer = real_->GetDefaultAudioEndpoint(flow, role, result);
        if (SUCCEEDED(answer) && *result) {
            *result = proxies.wrap<DeviceProxy>("device", *result);
        }
        return answer;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override { return real_->GetDevice(id, device); }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return real_->RegisterEndpointNotificationCallback(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return real_->UnregisterEndpointNotificationCallback(client);
    }
};

// The factory installed while the engine starts: the platform's own activation
// (CoCreateInstance), with the enumerator it creates behind a counting stand-in.
HRESULT counting_factory(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result) {
    ++proxies.factory_calls;
    const HRESULT answer = platform::default_create_instance(clsid, outer, context, iid, result);
    if (SUCCEEDED(answer) && IsEqualGUID(clsid, CLSID_MMDeviceEnumerator) &&
        IsEqualGUID(iid, interface_id<IMMDeviceEnumerator>())) {
        *result = proxies.wrap<EnumeratorProxy>("enumerator", static_cast<IMMDeviceEnumerator*>(*result));
    }
    return answer;
}

using LoopbackStart = InApartment;

TEST_F(LoopbackStart, GetsExactlyAsFarAsThePlatformAllowsAndGivesEverythingBack) {
    const Walk walk = walk_loopback_start();
    if (walk.refused >= 0) {
        note(std::string("the platform refuses ") + step_names[walk.refused] + " with " + hex(walk.refusal));
    } else {
        note("the platform allows the whole loopback start sequence");
    }
    ASSERT_FALSE(walk.mix_format.empty())
        << "no playback device with a mix format; under Wine scripts/test_windows.sh provides one";

    const WAVEFORMATEX head = head_of(walk.mix_format);
    note("mix format: " + describe(walk.mix_format));
    // Start resolves once how the capture thread reads the samples: as 32-bit floats
    // exactly when the device's 32-bit samples are floats.
    const SampleFormat& read_as = sample_format_of(reinterpret_cast<const WAVEFORMATEX*>(walk.mix_format.data()));
    note(std::string("the capture thread reads the samples as ") + read_as.name);
    if (head.wBitsPerSample == 32) {
        EXPECT_EQ(std::string(read_as.name) == "float32", holds_float32(walk.mix_format));
    }

    const fs::path output = directory_ / "loopback.wav";
    auto recorder = std::make_unique<AudioRecorder>(output.string(), 44100, 1);
    RecorderSeam seam(*recorder);

    proxies.factory_calls = 0;
    const platform::ClassFactory previous = platform::set_class_factory(&counting_factory);
    const long task_blocks_before = probe::task_memory_blocks_outstanding();
    std::string message;
    try {
        recorder->start();
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    const long task_blocks_after = probe::task_memory_blocks_outstanding();
    platform::set_class_factory(previous);
    note("engine start: " + (message.empty() ? std::string("succeeded") : "\"" + message + "\""));

    EXPECT_EQ(proxies.factory_calls, 1);
    if (walk.refused >= 0) {
        EXPECT_EQ(message, step_messages[walk.refused]);
        EXPECT_FALSE(recorder->is_recording());
        EXPECT_FALSE(seam.has_capture_thread());
    } else {
        EXPECT_EQ(message, "");
        EXPECT_TRUE(recorder->is_recording());
    }
    // What a start keeps, by the step it reached: the enumerator once created, the
    // device once found, the audio client once activated, the capture client once
    // obtained. A failed start keeps no render stream.
    const int reached = walk.refused >= 0 ? walk.refused : step_count;
    const RecorderSeam::Interfaces kept = seam.interfaces();
    EXPECT_EQ(kept.device_enumerator != nullptr, reached > create_enumerator);
    EXPECT_EQ(kept.device != nullptr, reached > default_device);
    EXPECT_EQ(kept.audio_client != nullptr, reached > activate);
    EXPECT_EQ(kept.capture_client != nullptr, reached > capture_client);
    if (walk.refused >= 0) {
        EXPECT_EQ(kept.render_audio_client, nullptr);
        EXPECT_EQ(kept.render_client, nullptr);
    }
    // The output file is opened once the capture client is there, before the stream starts.
    EXPECT_EQ(fs::exists(output), reached > capture_client);
    EXPECT_EQ(seam.file_is_open(), reached > capture_client);
    if (reached > mix_format) {
        EXPECT_EQ(seam.sample_rate(), static_cast<std::int32_t>(head.nSamplesPerSec));
        EXPECT_EQ(seam.channels(), head.nChannels);
        // The mix format block is freed on every path.
        EXPECT_EQ(task_blocks_after, task_blocks_before) << "task memory blocks left by the start";
    }

    // Everything the engine holds reached it through a counting stand-in: it holds
    // exactly one reference to each interface it keeps.
    auto the_one = [](const char* name, IUnknown* kept) -> Counted* {
        const std::vector<Counted*> made = proxies.named(name);
        EXPECT_EQ(made.size(), kept ? 1u : 0u) << name << " stand-ins made";
        if (made.size() != 1 || !kept) return nullptr;
        EXPECT_EQ(dynamic_cast<IUnknown*>(made[0]), kept) << name << ": the engine keeps another object";
        EXPECT_EQ(made[0]->references(), 1) << name << ": references the engine holds";
        return made[0];
    };
    the_one("enumerator", kept.device_enumerator);
    the_one("device", kept.device);
    the_one("capture client", kept.capture_client);
    the_one("render client", kept.render_client);
    // Two audio clients once the render stream is open: the loopback one and the
    // render one.
    const std::vector<Counted*> audio_clients = proxies.named("audio client");
    EXPECT_EQ(audio_clients.size(), static_cast<std::size_t>(kept.audio_client != nullptr) +
                                        static_cast<std::size_t>(kept.render_audio_client != nullptr));
    for (const Counted* client : audio_clients) EXPECT_EQ(client->references(), 1) << "audio client references";

    // The test also keeps each real object alive past the recorder with a reference
    // of its own, so that the last Release below shows whether anything is left.
    struct Held {
        std::string name;
        IUnknown* object;
    };
    std::vector<Held> held;
    for (const auto& proxy : proxies.all) {
        if (IUnknown* real = proxy->real_object()) {
            real->AddRef();
            held.push_back({proxy->name(), real});
        }
    }

    recorder.reset();

    // The recorder gave back every reference it took, and none twice.
    for (const auto& proxy : proxies.all) {
        EXPECT_EQ(proxy->references(), 0) << proxy->name() << ": references left by the recorder";
        EXPECT_EQ(proxy->over_releases(), 0) << proxy->name() << ": released too often";
        EXPECT_EQ(proxy->real_object(), nullptr) << proxy->name() << ": the real object was not given back";
    }
    // The test's own references are then the last ones: after releasing them all (the
    // platform's clients first, their audio clients last) the audio clients are gone.
    for (auto object = held.rbegin(); object != held.rend(); ++object) {
        const ULONG remaining = object->object->Release();
        note(object->name + ": " + std::to_string(remaining) + " references left after the test's");
        if (object->name == "audio client") {
            EXPECT_EQ(remaining, 0u) << "an audio client outlived every reference";
        }
    }
    if (walk.refused >= 0 && walk.refused <= capture_client) {
        EXPECT_FALSE(fs::exists(output)) << "a failed start writes no file";
    }
    proxies.all.clear();
}

// ---- The capture thread with a real capture client ---------------------------------------

// Collects every block the capture thread hands to the sample callback.
struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    int channels = 0;
    double sample_rate = 0;
    int blocks = 0;
    std::atomic<std::size_t> loud_frames{0};

    SampleCallback callback() {
        return [this](const float* block, std::size_t count, int block_channels, double rate) {
            std::lock_guard<std::mutex> lock(mutex);
            samples.insert(samples.end(), block, block + count);
            channels = block_channels;
            sample_rate = rate;
            ++blocks;
            std::size_t loud = 0;
            for (std::size_t i = 0; block_channels > 0 && i + 1 < count; i += static_cast<std::size_t>(block_channels)) {
                if (std::fabs(block[i]) > 0.01f) ++loud;
            }
            loud_frames += loud;
        };
    }
};

using test_io::le16_at;
using test_io::le32_at;
using test_io::read_bytes;

// The witness recording of the default sink's monitor, when the run has one.
class Witness {
public:
    // Empty unless KELVANE_WITNESS_RECORDING and KELVANE_WITNESS_FORMAT ("float32le RATE
    // CHANNELS") describe a recording in the format the test received.
    static Witness for_format(UINT32 channels, double rate) {
        Witness witness;
        const char* path = std::getenv("KELVANE_WITNESS_RECORDING");
        const char* format = std::getenv("KELVANE_WITNESS_FORMAT");
        if (!path || !format) return witness;
        std::istringstream fields(format);
        std::string sample_format;
        double witness_rate = 0;
        UINT32 witness_channels = 0;
        fields >> sample_format >> witness_rate >> witness_channels;
        if (sample_format != "float32le" || witness_rate != rate || witness_channels != channels) {
            note(std::string("the witness (") + format + ") is not in the recording's format; not used");
            return witness;
        }
        witness.path_ = path;
        witness.channels_ = channels;
        return witness;
    }

    bool present() const { return !path_.empty(); }

    // True when the witness holds the first channel of `frames` (interleaved in
    // `channels`) from `begin` to `end`, sample for sample: the same stretch, with
    // whatever break it holds, reached the sink's monitor. The witness is written
    // while the test runs, so its end is read again for up to two seconds.
    bool holds(const std::vector<float>& samples, std::size_t begin, std::size_t end) const {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (attempt > 0) Sleep(100);
            if (find(samples, begin, end)) return true;
        }
        return false;
    }

private:
    bool find(const std::vector<float>& samples, std::size_t begin, std::size_t end) const {
        const std::vector<std::uint8_t> bytes = read_bytes(path_);
        const std::size_t frame_bytes = channels_ * sizeof(float);
        const std::size_t frames = bytes.size() / frame_bytes;
        auto witness_first = [&](std::size_t frame) {
            float value;
            std::memcpy(&value, bytes.data() + frame * frame_bytes, sizeof value);
            return value;
        };
        const std::size_t length = end - begin;
        for (std::size_t at = 0; at + length <= frames; ++at) {
            std::size_t matched = 0;
            while (matched < length &&
                   std::fabs(witness_first(at + matched) - samples[(begin + matched) * channels_]) <= 1e-6f) {
                ++matched;
            }
            if (matched == length) return true;
        }
        return false;
    }

    std::string path_;
    std::size_t channels_ = 0;
};

// Checks what a recording of the tone (440 Hz, half scale on the first channel, -1/2 of
// that on the second) gave the callback and the file.
void expect_tone_recorded(Collected& collected, UINT32 channels, double rate, std::size_t wanted_frames,
                          const fs::path& output) {
    const double pi = 3.14159265358979323846;
    std::lock_guard<std::mutex> lock(collected.mutex);
    note("captured " + std::to_string(collected.blocks) + " blocks, " +
         std::to_string(collected.samples.size() / channels) + " frames, " +
         std::to_string(collected.loud_frames.load()) + " of them carrying the tone");
    ASSERT_GE(collected.loud_frames.load(), wanted_frames) << "the tone did not arrive";
    EXPECT_EQ(collected.channels, static_cast<int>(channels));
    EXPECT_EQ(collected.sample_rate, rate);

    // Every frame keeps the channels' relation and order, and the peak is the tone's.
    // Between silent gaps (exact zeros, which the platform may put in when a stream
    // runs short) the first channel must continue one 440 Hz sine sample by sample,
    // x[n-1] + x[n+1] = 2 cos(w) x[n], so a lost, repeated or reordered block shows.
    // Left out: the first 100 ms of the tone and the first 10 ms after any silence.
    // Where a playback stream starts, the sound server may render its first part again
    // (a rewind), which the monitor then delivers twice, and the first frames may come
    // back slightly altered: both were seen under Wine 10, within 30 ms of the start.
    const double two_cos_w = 2 * std::cos(2 * pi * 440.0 / rate);
    const std::size_t frames = collected.samples.size() / channels;
    auto first_channel = [&](std::size_t frame) { return collected.samples[frame * channels]; };
    float peak = 0;
    std::size_t relation_breaks = 0;
    std::size_t continuity_checks = 0;
    std::size_t continuity_breaks = 0;
    std::vector<std::size_t> break_frames;
    std::size_t silent_gaps = 0;
    const std::size_t settling_frames = static_cast<std::size_t>(rate / 100);
    const std::size_t starting_frames = static_cast<std::size_t>(rate / 10);
    std::size_t sound_since = 0;
    std::size_t tone_began = frames;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float first = first_channel(frame);
        const float second = collected.samples[frame * channels + 1];
        peak = std::max(peak, std::fabs(first));
        if (std::fabs(second + 0.5f * first) > 1e-5f) ++relation_breaks;
        if (frame > 0 && first == 0.0f && first_channel(frame - 1) != 0.0f) ++silent_gaps;
        if (first == 0.0f) sound_since = frame + 1;
        if (tone_began == frames && std::fabs(first) > 0.01f) tone_began = frame;
        if (frame == 0 || frame + 1 >= frames || frame < sound_since + settling_frames ||
            frame < tone_began + starting_frames) {
            continue;
        }
        const float before = first_channel(frame - 1);
        const float after = first_channel(frame + 1);
        if (before == 0.0f || first == 0.0f || after == 0.0f) continue;
        ++continuity_checks;
        if (std::fabs(before + after - two_cos_w * first) > 1e-4) {
            ++continuity_breaks;
            // One break of a block shows on a few neighbouring frames: the first one
            // stands for them.
            if (break_frames.empty() || frame > break_frames.back() + 2) break_frames.push_back(frame);
        }
    }
    note("frames checked for continuity: " + std::to_string(continuity_checks) + "; silent gaps entered: " +
         std::to_string(silent_gaps) + "; breaks: " + std::to_string(break_frames.size()));
    EXPECT_EQ(relation_breaks, 0u) << "frames whose second channel is not -1/2 of the first";
    // A break is a stretch of the tone lost, repeated or reordered. The sound server
    // makes such breaks itself on a busy machine (a playback stream that ran short is
    // caught up on, and the monitor then skips part of the tone), so each break is
    // looked for in the witness, around it: there, the server made it. Without a
    // witness, breaks are tolerated only where the playback ran short (silent gaps).
    const Witness witness = Witness::for_format(channels, rate);
    const std::size_t around = static_cast<std::size_t>(rate / 1000);  // 1 ms on each side
    for (const std::size_t frame : break_frames) {
        std::string message = "the tone breaks at frame " + std::to_string(frame) + ": " +
                              std::to_string(first_channel(frame - 1)) + ", " + std::to_string(first_channel(frame)) +
                              ", " + std::to_string(first_channel(frame + 1));
        if (witness.present()) {
            const std::size_t begin = frame > around ? frame - around : 0;
            const std::size_t end = std::min(frames, frame + around);
            if (witness.holds(collected.samples, begin, end)) {
                note(message + "; the witness holds the same break: the server made it");
            } else {
                ADD_FAILURE() << message << "; the witness does not hold it";
            }
        } else if (silent_gaps == 0) {
            ADD_FAILURE() << message << " (no witness recording; the playback never ran short)";
        } else {
            note(message + " (the playback ran short " + std::to_string(silent_gaps) + " times)");
        }
    }
    EXPECT_GE(continuity_checks, wanted_frames / 2);
    EXPECT_NEAR(peak, 0.5f, 1e-3f);

    // The file holds the same blocks, as 16-bit samples, in the same order; a block
    // captured while stop began may follow them.
    const std::vector<std::uint8_t> file = read_bytes(output);
    ASSERT_GE(file.size(), 44u);
    const std::uint32_t data_bytes = le32_at(file, 40);
    EXPECT_EQ(le32_at(file, 4), data_bytes + 36);
    EXPECT_EQ(le16_at(file, 22), channels);
    EXPECT_EQ(le32_at(file, 24), static_cast<std::uint32_t>(rate));
    EXPECT_EQ(le16_at(file, 34), 16u);
    ASSERT_EQ(file.size(), 44u + data_bytes);
    ASSERT_GE(data_bytes / 2, collected.samples.size());
    std::vector<std::int16_t> expected(collected.samples.size());
    conversion::float_to_pcm16(collected.samples.data(), expected.data(), expected.size());
    std::vector<std::int16_t> written(collected.samples.size());
    std::memcpy(written.data(), file.data() + 44, written.size() * sizeof(std::int16_t));
    EXPECT_TRUE(written == expected) << "the file's samples differ from the blocks the callback received";
}

// Fills one render buffer with a 440 Hz tone: half scale on the first channel, a
// quarter and inverted on the second, silence on the others.
void queue_tone(IAudioRenderClient* render, UINT32 frames, UINT32 channels, double rate) {
    BYTE* buffer = nullptr;
    ASSERT_EQ(render->GetBuffer(frames, &buffer), S_OK);
    const double pi = 3.14159265358979323846;
    for (UINT32 frame = 0; frame < frames; ++frame) {
        float values[2];
        values[0] = static_cast<float>(0.5 * std::sin(2 * pi * 440.0 * frame / rate));
        values[1] = -0.5f * values[0];
        for (UINT32 channel = 0; channel < channels; ++channel) {
            const float value = channel < 2 ? values[channel] : 0.0f;
            std::memcpy(buffer + (static_cast<std::size_t>(frame) * channels + channel) * sizeof(float), &value,
                        sizeof value);
        }
    }
    ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
}

using MonitorCapture = InApartment;

TEST_F(MonitorCapture, EngineCaptureLoopRecordsWhatIsPlayed) {
    Owned<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, interface_id<IMMDeviceEnumerator>(),
                               enumerator.out()),
              S_OK);
    Owned<IMMDevice> playback;
    Owned<IMMDevice> recording;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &playback.pointer), S_OK);
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &recording.pointer), S_OK);
    for (IMMDevice* device : {playback.pointer, recording.pointer}) {
        LPWSTR id = nullptr;
        if (SUCCEEDED(device->GetId(&id))) {
            note(std::string(device == playback.pointer ? "default playback device: " : "default recording device: ") +
                 narrow(id));
            CoTaskMemFree(id);
        }
    }

    // The capture stream, opened as the engine opens its loopback stream but without
    // the loopback flag.
    Owned<IAudioClient> capture_audio;
    ASSERT_EQ(recording->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr, capture_audio.out()), S_OK);
    FormatBlock capture_format;
    {
        TaskMemory format;
        ASSERT_EQ(capture_audio->GetMixFormat(&format.format), S_OK);
        capture_format = copy_format(format.format);
        ASSERT_EQ(capture_audio->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, one_second, 0, format.format, nullptr), S_OK);
    }
    note("recording device mix format: " + describe(capture_format));
    Owned<IAudioCaptureClient> capture;
    ASSERT_EQ(capture_audio->GetService(interface_id<IAudioCaptureClient>(), capture.out()), S_OK);

    // The stream that plays the signal.
    Owned<IAudioClient> render_audio;
    ASSERT_EQ(playback->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr, render_audio.out()), S_OK);
    FormatBlock render_format;
    {
        TaskMemory format;
        ASSERT_EQ(render_audio->GetMixFormat(&format.format), S_OK);
        render_format = copy_format(format.format);
        ASSERT_EQ(render_audio->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, one_second, 0, format.format, nullptr), S_OK);
    }
    note("playback device mix format: " + describe(render_format));
    Owned<IAudioRenderClient> render;
    ASSERT_EQ(render_audio->GetService(interface_id<IAudioRenderClient>(), render.out()), S_OK);

    const WAVEFORMATEX capture_head = head_of(capture_format);
    const WAVEFORMATEX render_head = head_of(render_format);
    if (!holds_float32(capture_format) || !holds_float32(render_format) || render_head.nChannels < 2 ||
        capture_head.nChannels != render_head.nChannels || capture_head.nSamplesPerSec != render_head.nSamplesPerSec) {
        GTEST_SKIP() << "the check plays and compares 32-bit float samples of at least two channels at one rate";
    }
    const UINT32 channels = render_head.nChannels;
    const double rate = render_head.nSamplesPerSec;

    UINT32 render_frames = 0;
    ASSERT_EQ(render_audio->GetBufferSize(&render_frames), S_OK);
    queue_tone(render.pointer, render_frames, channels, rate);

    // The recorder is given the capture stream as its start gives it the loopback one;
    // from here on the engine's capture thread, packet conversion, WAV writer and stop
    // do the work.
    const fs::path output = directory_ / "monitor.wav";
    AudioRecorder recorder(output.string(), 44100, 1);
    RecorderSeam seam(recorder);
    Collected collected;
    seam.set_callback(collected.callback());
    seam.set_device_format(static_cast<std::int32_t>(capture_head.nSamplesPerSec), capture_head.nChannels);
    ASSERT_TRUE(recorder.impl().begin_wav_file());
    ASSERT_EQ(capture_audio->Start(), S_OK);
    seam.record_from(capture_audio.release(), capture.release(),
                     reinterpret_cast<const WAVEFORMATEX*>(capture_format.data()));

    ASSERT_EQ(render_audio->Start(), S_OK);
    // Half of the tone is enough; the wait is bounded so that a silent device fails.
    const std::size_t wanted_frames = render_frames / 2;
    for (int waited = 0; waited < 1000 && collected.loud_frames.load() < wanted_frames; ++waited) Sleep(10);
    EXPECT_EQ(recorder.stop(), output.string());
    render_audio->Stop();
    EXPECT_EQ(seam.interfaces().capture_client, nullptr);
    EXPECT_EQ(seam.interfaces().audio_client, nullptr);

    expect_tone_recorded(collected, channels, rate, wanted_frames, output);
}

// ---- The whole recording through the loopback stream -------------------------------------

using LoopbackRecording = InApartment;

TEST_F(LoopbackRecording, RecordsWhatThePlaybackDevicePlays) {
    if (walk_loopback_start().refused >= 0) {
        GTEST_SKIP() << "the platform refuses the loopback start sequence";
    }
    Owned<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, interface_id<IMMDeviceEnumerator>(),
                               enumerator.out()),
              S_OK);
    Owned<IMMDevice> playback;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &playback.pointer), S_OK);
    Owned<IAudioClient> render_audio;
    ASSERT_EQ(playback->Activate(interface_id<IAudioClient>(), CLSCTX_ALL, nullptr, render_audio.out()), S_OK);
    FormatBlock render_format;
    {
        TaskMemory format;
        ASSERT_EQ(render_audio->GetMixFormat(&format.format), S_OK);
        render_format = copy_format(format.format);
        ASSERT_EQ(render_audio->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, one_second, 0, format.format, nullptr), S_OK);
    }
    Owned<IAudioRenderClient> render;
    ASSERT_EQ(render_audio->GetService(interface_id<IAudioRenderClient>(), render.out()), S_OK);
    const WAVEFORMATEX head = head_of(render_format);
    if (!holds_float32(render_format) || head.nChannels < 2) {
        GTEST_SKIP() << "the check plays and compares 32-bit float samples of at least two channels";
    }
    const UINT32 channels = head.nChannels;
    const double rate = head.nSamplesPerSec;
    UINT32 render_frames = 0;
    ASSERT_EQ(render_audio->GetBufferSize(&render_frames), S_OK);
    queue_tone(render.pointer, render_frames, channels, rate);

    // The engine's own start, capture, conversion, file and stop, on the loopback
    // stream of the device that plays the tone.
    const fs::path output = directory_ / "loopback.wav";
    AudioRecorder recorder(output.string(), 44100, 1);
    Collected collected;
    const auto began = std::chrono::steady_clock::now();
    recorder.start(collected.callback());
    ASSERT_TRUE(recorder.is_recording());
    ASSERT_EQ(render_audio->Start(), S_OK);
    const std::size_t wanted_frames = render_frames / 2;
    for (int waited = 0; waited < 1000 && collected.loud_frames.load() < wanted_frames; ++waited) Sleep(10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(recorder.stop(), output.string());
    EXPECT_FALSE(recorder.is_recording());
    render_audio->Stop();
    {
        std::lock_guard<std::mutex> lock(collected.mutex);
        note("loopback: " + std::to_string(collected.blocks) + " blocks in " + std::to_string(seconds) +
             " s, about " + std::to_string(collected.blocks ? collected.samples.size() / channels / collected.blocks : 0) +
             " frames each");
    }
    expect_tone_recorded(collected, channels, rate, wanted_frames, output);
}

}  // namespace
}  // namespace kelvane
