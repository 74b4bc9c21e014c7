// The sound-server backend's endpoints against a private PulseAudio server: the lists
// of outputs and inputs, ids, friendly names and formats, the defaults of both flows,
// and recordings of a chosen output (its sink's monitor) and of an input, each of which
// stays on its device and ends when the device goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "capture_thread.h"
#include "com_ref.h"
#include "endpoint_capture.h"
#include "loaded_module.h"
#include "sound_server.h"
#include "server_enumerator_test.h"
#include "sound_server_test.h"
#include "test_signal.h"

namespace {

using namespace kelvane::test;

using Clock = std::chrono::steady_clock;

constexpr REFERENCE_TIME one_second = kelvane::platform::reference_time_per_second;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), as Core Audio answers for an id it does not know.
constexpr HRESULT not_found = hresult_from_bits(0x80070490u);

// The state masks a caller may pass besides DEVICE_STATE_ACTIVE (1).
constexpr DWORD device_state_disabled = 0x2;
constexpr DWORD device_state_unplugged = 0x8;

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ascii(const std::u16string& text) {
    std::string narrowed;
    for (char16_t c : text) narrowed.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrowed;
}

// GetId's answer, freed.
std::u16string id_of(IMMDevice* device) {
    LPWSTR id = nullptr;
    EXPECT_EQ(S_OK, device->GetId(&id));
    if (!id) return std::u16string();
    std::u16string copy(id);
    CoTaskMemFree(id);
    return copy;
}

// The friendly name from the device's property store, freed; nullopt unless it is a
// VT_LPWSTR.
std::optional<std::u16string> friendly_name_of(IMMDevice* device) {
    ComRef<IPropertyStore> store;
    EXPECT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
    if (!store) return std::nullopt;
    PROPVARIANT value;
    PropVariantInit(&value);
    EXPECT_EQ(S_OK, store->GetValue(PKEY_Device_FriendlyName, &value));
    std::optional<std::u16string> name;
    if (value.vt == VT_LPWSTR && value.pwszVal) name = std::u16string(value.pwszVal);
    PropVariantClear(&value);
    return name;
}

struct ListedDevice {
    std::u16string id;
    std::optional<std::u16string> friendly_name;
    WAVEFORMATEX format{};
    DWORD state = 0;
};

std::vector<ListedDevice> list_devices(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD state_mask) {
    std::vector<ListedDevice> listed;
    ComRef<IMMDeviceCollection> collection;
    EXPECT_EQ(S_OK, enumerator->EnumAudioEndpoints(flow, state_mask, collection.put()));
    if (!collection) return listed;
    UINT32 count = 0;
    EXPECT_EQ(S_OK, collection->GetCount(&count));
    for (UINT32 i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        EXPECT_EQ(S_OK, collection->Item(i, device.put()));
        if (!device) continue;
        ListedDevice entry;
        entry.id = id_of(device.get());
        entry.friendly_name = friendly_name_of(device.get());
        EXPECT_EQ(S_OK, device->GetState(&entry.state));
        ComRef<IAudioClient> client;
        EXPECT_EQ(S_OK, device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()));
        if (client) entry.format = mix_format(client.get());
        listed.push_back(entry);
    }
    ComRef<IMMDevice> beyond;
    EXPECT_EQ(E_INVALIDARG, collection->Item(count, beyond.put()));
    return listed;
}

const ListedDevice* find_listed(const std::vector<ListedDevice>& listed, const std::string& name) {
    for (const ListedDevice& device : listed) {
        if (device.id == utf16(name)) return &device;
    }
    return nullptr;
}

// The module argument that gives a sink or source `description`, quoted three times
// over: the shell takes the double quotes, the module's argument parser the single
// ones, the property list's parser the escaped double quotes (so blanks may appear).
std::string description_argument(const std::string& kind, const std::string& description) {
    return "\"" + kind + "_properties='device.description=\\\"" + description + "\\\"'\"";
}

// A source fed through a named pipe: what is written into the pipe is what the source
// delivers, in its own format.
struct PipeSource {
    static constexpr const char* arguments_format = "format=float32le rate=48000 channels=2";

    PipeSource(const SoundServer& server, const std::string& name, const std::string& description = "")
        : path(server.directory() + "/" + name + ".fifo"),
          module(server, "module-pipe-source source_name=" + name + " file=" + path + " " + arguments_format +
                             (description.empty() ? ""
                                                  : " " + description_argument("source", description))) {}

    // Opens the pipe for writing (the source holds it open for reading, so this does not wait).
    bool open_writer() {
        writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        return writer >= 0;
    }
    // Writes all of `bytes`, as fast as the source takes them.
    bool write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = ::write(writer, bytes.data() + done, bytes.size() - done);
            if (written <= 0) return false;
            done += static_cast<std::size_t>(written);
        }
        return true;
    }
    ~PipeSource() {
        if (writer >= 0) ::close(writer);
    }

    std::string path;
    LoadedModule module;
    int writer = -1;
};

// ---- The fixture ---------------------------------------------------------------------

using PulseDevicesTest = ServerEnumeratorTest;

TEST_F(PulseDevicesTest, ListsOutputsAndInputsWithTheirIdsNamesFormatsAndDefaults) {
    PipeSource microphone(server(), "test_mic", "Micro \xC3\xBC \xF0\x9F\x8E\xA4");  // "Micro ü 🎤"
    ASSERT_TRUE(microphone.module.loaded()) << microphone.module.error();
    LoadedModule described_sink(server(), "module-null-sink sink_name=test_described_sink format=float32le rate=48000 "
                                          "channels=2 " + description_argument("sink", "Test Speakers"));
    ASSERT_TRUE(described_sink.loaded()) << described_sink.error();

    const std::vector<ListedDevice> outputs = list_devices(enumerator(), eRender, DEVICE_STATE_ACTIVE);
    EXPECT_EQ(sink_table().size() + 1, outputs.size());
    for (const Sink& sink : sink_table()) {
        SCOPED_TRACE(sink.name);
        const ListedDevice* listed = find_listed(outputs, sink.name);
        ASSERT_TRUE(listed) << "the sink is not listed";
        EXPECT_EQ(DEVICE_STATE_ACTIVE, listed->state);
        ASSERT_TRUE(listed->friendly_name);
        EXPECT_FALSE(listed->friendly_name->empty());
        EXPECT_EQ(sink.rate, listed->format.nSamplesPerSec);
        EXPECT_EQ(sink.channels, listed->format.nChannels);
    }
    const ListedDevice* speakers = find_listed(outputs, "test_described_sink");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(u"Test Speakers", speakers->friendly_name.value_or(u"(none)"));
    EXPECT_EQ(WAVE_FORMAT_IEEE_FLOAT, speakers->format.wFormatTag);

    // Monitors are outputs' recordings, not inputs; the server's own microphone and
    // this test's are.
    const std::vector<ListedDevice> inputs = list_devices(enumerator(), eCapture, DEVICE_STATE_ACTIVE);
    for (const ListedDevice& input : inputs) {
        const std::u16string monitor_suffix = u".monitor";
        EXPECT_FALSE(input.id.size() >= monitor_suffix.size() &&
                     input.id.compare(input.id.size() - monitor_suffix.size(), monitor_suffix.size(), monitor_suffix) == 0);
    }
    const ListedDevice* test_mic = find_listed(inputs, "test_mic");
    ASSERT_TRUE(test_mic);
    EXPECT_EQ(u"Micro \u00FC \U0001F3A4", test_mic->friendly_name.value_or(u"(none)"));
    EXPECT_EQ(DEVICE_STATE_ACTIVE, test_mic->state);
    EXPECT_EQ(WAVE_FORMAT_IEEE_FLOAT, test_mic->format.wFormatTag);
    EXPECT_EQ(48000u, test_mic->format.nSamplesPerSec);
    EXPECT_EQ(2, test_mic->format.nChannels);

    // Both flows: outputs first. Masks that include the active state list the same;
    // masks without it list nothing, as every endpoint here is active.
    const std::vector<ListedDevice> all = list_devices(enumerator(), eAll, DEVICE_STATE_ACTIVE | device_state_unplugged);
    ASSERT_EQ(outputs.size() + inputs.size(), all.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i].id, all[i].id);
    EXPECT_EQ(inputs.back().id, all.back().id);
    EXPECT_TRUE(list_devices(enumerator(), eAll, device_state_disabled).empty());
    ComRef<IMMDeviceCollection> refused;
    EXPECT_EQ(E_INVALIDARG, enumerator()->EnumAudioEndpoints(eAll, 0x10, refused.put()));
    EXPECT_EQ(E_INVALIDARG, enumerator()->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE,
                                                             refused.put()));

    // The defaults, by id. The default source is a monitor until the microphone is chosen.
    ComRef<IMMDevice> device;
    ASSERT_EQ(S_OK, enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
    EXPECT_EQ(utf16(default_sink()), id_of(device.get()));
    EXPECT_EQ(not_found, enumerator()->GetDefaultAudioEndpoint(eCapture, eConsole, device.put()));
    EXPECT_FALSE(device);
    ASSERT_TRUE(server().pactl("set-default-sink test_described_sink"));
    ASSERT_TRUE(server().pactl("set-default-source test_mic"));
    ASSERT_EQ(S_OK, enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
    EXPECT_EQ(u"test_described_sink", id_of(device.get()));
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        ASSERT_EQ(S_OK, enumerator()->GetDefaultAudioEndpoint(eCapture, role, device.put())) << role;
        EXPECT_EQ(u"test_mic", id_of(device.get()));
        EXPECT_EQ(u"Micro \u00FC \U0001F3A4", friendly_name_of(device.get()).value_or(u"(none)"));
    }

    // A listed id opens the same device.
    for (const ListedDevice& listed : all) {
        SCOPED_TRACE(ascii(listed.id));
        ASSERT_EQ(S_OK, enumerator()->GetDevice(listed.id.c_str(), device.put()));
        EXPECT_EQ(listed.id, id_of(device.get()));
        EXPECT_EQ(listed.friendly_name, friendly_name_of(device.get()));
    }
}

TEST_F(PulseDevicesTest, PropertyStoreHoldsOnlyTheFriendlyName) {
    ComRef<IMMDevice> device;
    ASSERT_EQ(S_OK, enumerator()->GetDevice(utf16(default_sink()).c_str(), device.put()));
    ComRef<IPropertyStore> store;
    EXPECT_EQ(E_INVALIDARG, device->OpenPropertyStore(0x1 /* STGM_WRITE */, store.put()));
    EXPECT_FALSE(store);
    ASSERT_EQ(S_OK, device->OpenPropertyStore(STGM_READ, store.put()));
    DWORD count = 0;
    ASSERT_EQ(S_OK, store->GetCount(&count));
    ASSERT_EQ(1u, count);
    PROPERTYKEY key{};
    ASSERT_EQ(S_OK, store->GetAt(0, &key));
    EXPECT_TRUE(IsEqualGUID(PKEY_Device_FriendlyName.fmtid, key.fmtid));
    EXPECT_EQ(PKEY_Device_FriendlyName.pid, key.pid);

    // Another key of the same set (the device's description) has no value.
    PROPERTYKEY other = PKEY_Device_FriendlyName;
    other.pid = 2;
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_BLOB;
    EXPECT_EQ(S_OK, store->GetValue(other, &value));
    EXPECT_EQ(VT_EMPTY, value.vt);
    PropVariantClear(&value);
}

// An output recorded through GetDevice and loopback while `default_before` is the
// default sink; meanwhile the default sink becomes `default_meanwhile` (if any).
struct ChosenOutputCase {
    const char* what;
    const char* default_before;
    const char* default_meanwhile;
};

TEST_F(PulseDevicesTest, ChosenOutputIsRecordedExactlyAndStaysOnItsSink) {
    // The pattern must come back bit for bit: a float32 sink at 48 kHz, which PipeWire's
    // graph runs at too (it resamples sinks of other rates).
    const Sink& sink = sink_named("sink_f32_2ch_48k");
    ASSERT_EQ("float32le", sink.sample_format);
    ASSERT_EQ(48000u, sink.rate);
    const ChosenOutputCase cases[] = {
        {"an output that is not the default", "sink_s16_2ch_44k", nullptr},
        {"the default output, chosen; then another becomes the default", sink.name.c_str(), "sink_s16_2ch_44k"},
    };
    for (const ChosenOutputCase& chosen : cases) {
        SCOPED_TRACE(chosen.what);
        ASSERT_TRUE(server().pactl(std::string("set-default-sink ") + chosen.default_before));
        ComRef<IMMDevice> device;
        ASSERT_EQ(S_OK, enumerator()->GetDevice(utf16(sink.name).c_str(), device.put()));
        CaptureStream loopback;
        ASSERT_NO_FATAL_FAILURE(open_capture(device.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, &loopback));
        const WAVEFORMATEX& format = loopback.format;
        EXPECT_EQ(sink.rate, format.nSamplesPerSec);
        EXPECT_EQ(sink.channels, format.nChannels);

        ASSERT_EQ(S_OK, loopback.client->Start());
        CaptureLoop capture(loopback.capture.get(), format);
        if (chosen.default_meanwhile) {
            ASSERT_TRUE(server().pactl(std::string("set-default-sink ") + chosen.default_meanwhile));
            std::this_thread::sleep_for(300ms);  // time for a follower to move the stream, if there were one
        }
        TestSignal signal = make_test_signal(format, 0.3, 0.25, 0.1);
        std::string path = server().directory() + "/chosen.raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(signal.bytes.data()), static_cast<std::streamsize>(signal.bytes.size()));
        EXPECT_TRUE(server().play(sink.name, pacat_options(sink), path, 250));
        std::this_thread::sleep_for(200ms);  // what was played reaches the monitor
        capture.finish();
        EXPECT_EQ(S_OK, loopback.client->Stop());

        ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
        ASSERT_TRUE(exact_pattern(format, capture.bytes(), signal))
            << "the pattern is not in the " << capture.frames() << " captured frames";
    }
}

TEST_F(PulseDevicesTest, InputIsRecordedExactly) {
    PipeSource microphone(server(), "test_mic");
    ASSERT_TRUE(microphone.module.loaded()) << microphone.module.error();
    ComRef<IMMDevice> device;
    ASSERT_EQ(S_OK, enumerator()->GetDevice(u"test_mic", device.put()));
    CaptureStream input;
    ASSERT_NO_FATAL_FAILURE(open_capture(device.get(), 0, &input));
    const WAVEFORMATEX& format = input.format;
    ASSERT_EQ(WAVE_FORMAT_IEEE_FLOAT, format.wFormatTag);
    ASSERT_EQ(48000u, format.nSamplesPerSec);
    ASSERT_EQ(2, format.nChannels);

    ASSERT_EQ(S_OK, input.client->Start());
    CaptureLoop capture(input.capture.get(), format);
    TestSignal signal = make_test_signal(format, 0.3, 0.25, 0.1);
    ASSERT_TRUE(microphone.open_writer()) << microphone.path;
    ASSERT_TRUE(microphone.write(signal.bytes));
    // The source delivers what it reads from the pipe at once; a sanity bound only.
    const std::uint64_t written_frames = signal.bytes.size() / format.nBlockAlign;
    EXPECT_TRUE(eventually([&] { return capture.frames() >= written_frames || capture.failed(); }, 5s))
        << capture.frames() << " of " << written_frames << " frames arrived";
    capture.finish();
    EXPECT_EQ(S_OK, input.client->Stop());

    ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
    EXPECT_EQ(0, capture.announced_size_mismatches());
    EXPECT_EQ(0, capture.position_mismatches());
    std::optional<std::size_t> found = exact_pattern(format, capture.bytes(), signal);
    ASSERT_TRUE(found) << "the pattern is not in the " << capture.frames() << " captured frames";
    std::printf("[ figures  ] input: pattern found at frame %zu of %llu captured\n", *found,
                static_cast<unsigned long long>(capture.frames()));
}

// How an endpoint that is then removed was opened and recorded.
struct RemovedEndpointCase {
    const char* what;
    std::string module_arguments;
    std::function<HRESULT(IMMDeviceEnumerator*, IMMDevice**)> open;
    DWORD stream_flags;
    std::string make_default;  // pactl command run before opening, if any
};

TEST_F(PulseDevicesTest, RemovingTheRecordedEndpointEndsTheCapture) {
    const std::string fifo = server().directory() + "/doomed.fifo";
    const std::string pipe_source = "module-pipe-source source_name=doomed_mic file=" + fifo + " " +
                                    PipeSource::arguments_format;
    const RemovedEndpointCase cases[] = {
        {"chosen output",
         "module-null-sink sink_name=doomed_sink format=float32le rate=48000 channels=2",
         [](IMMDeviceEnumerator* enumerator, IMMDevice** device) { return enumerator->GetDevice(u"doomed_sink", device); },
         AUDCLNT_STREAMFLAGS_LOOPBACK, ""},
        {"chosen input", pipe_source,
         [](IMMDeviceEnumerator* enumerator, IMMDevice** device) { return enumerator->GetDevice(u"doomed_mic", device); },
         0, ""},
        {"default input", pipe_source,
         [](IMMDeviceEnumerator* enumerator, IMMDevice** device) {
             return enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device);
         },
         0, "set-default-source doomed_mic"},
    };
    for (const RemovedEndpointCase& removed : cases) {
        SCOPED_TRACE(removed.what);
        LoadedModule module(server(), removed.module_arguments);
        ASSERT_TRUE(module.loaded()) << module.error();
        if (!removed.make_default.empty()) {
            ASSERT_TRUE(server().pactl(removed.make_default));
        }
        ComRef<IMMDevice> device;
        ASSERT_EQ(S_OK, removed.open(enumerator(), device.put()));
        CaptureStream stream;
        ASSERT_NO_FATAL_FAILURE(open_capture(device.get(), removed.stream_flags, &stream));
        ASSERT_EQ(S_OK, stream.client->Start());
        CaptureLoop capture(stream.capture.get(), stream.format);
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed before the removal";

        Clock::time_point unloading = Clock::now();
        ASSERT_TRUE(module.unload());
        // A sanity bound only; the figure is printed.
        ASSERT_TRUE(eventually([&] { return capture.failed(); }, 5s)) << "the capture went on without its device";
        capture.finish();
        std::printf("[ figures  ] %s: the capture failed %.1f ms after the unload was asked for\n", removed.what,
                    milliseconds(capture.failed_at() - unloading));
        EXPECT_STREQ("GetNextPacketSize", capture.failed_call());
        EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, capture.failure());
        EXPECT_TRUE(FAILED(stream.client->Stop()));
    }
}

TEST_F(PulseDevicesTest, UnknownIdsAreNotFound) {
    const std::u16string unknown[] = {
        u"no_such_device",
        utf16(default_sink() + ".monitor"),  // a monitor is an output's recording, not an input
        u"",
        u"sink_f32_2ch_48k\xD800",  // not UTF-16
    };
    for (const std::u16string& id : unknown) {
        SCOPED_TRACE(ascii(id));
        ComRef<IMMDevice> device;
        EXPECT_EQ(not_found, enumerator()->GetDevice(id.c_str(), device.put()));
        EXPECT_FALSE(device);
    }
    ComRef<IMMDevice> device;
    EXPECT_EQ(E_POINTER, enumerator()->GetDevice(nullptr, device.put()));
}

// What each kind of endpoint allows of an audio client.
struct StreamRole {
    const char* what;
    const char* device_id;
    DWORD stream_flags;
    HRESULT initialized;
    HRESULT capture_service;
    HRESULT render_service;
};

TEST_F(PulseDevicesTest, EachEndpointOffersTheStreamsOfItsFlow) {
    PipeSource microphone(server(), "test_mic");
    ASSERT_TRUE(microphone.module.loaded()) << microphone.module.error();
    const StreamRole roles[] = {
        {"output, loopback", "sink_s16_2ch_44k", AUDCLNT_STREAMFLAGS_LOOPBACK, S_OK, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"output, playback", "sink_s16_2ch_44k", 0, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE, S_OK},
        {"input, recording", "test_mic", 0, S_OK, S_OK, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"input, loopback", "test_mic", AUDCLNT_STREAMFLAGS_LOOPBACK, AUDCLNT_E_WRONG_ENDPOINT_TYPE,
         AUDCLNT_E_NOT_INITIALIZED, AUDCLNT_E_NOT_INITIALIZED},
    };
    for (const StreamRole& role : roles) {
        SCOPED_TRACE(role.what);
        ComRef<IMMDevice> device;
        ASSERT_EQ(S_OK, enumerator()->GetDevice(utf16(role.device_id).c_str(), device.put()));
        ComRef<IAudioClient> client;
        ASSERT_EQ(S_OK, device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.put_void()));
        WAVEFORMATEX format = mix_format(client.get());
        EXPECT_EQ(role.initialized,
                  client->Initialize(AUDCLNT_SHAREMODE_SHARED, role.stream_flags, one_second, 0, &format, nullptr));
        ComRef<IAudioCaptureClient> capture;
        EXPECT_EQ(role.capture_service, client->GetService(IID_IAudioCaptureClient, capture.put_void()));
        ComRef<IAudioRenderClient> render;
        EXPECT_EQ(role.render_service, client->GetService(IID_IAudioRenderClient, render.put_void()));
        if (render) {
            // The playback plays: a buffer of silence goes to the server and the stream starts.
            BYTE* data = nullptr;
            ASSERT_EQ(S_OK, render->GetBuffer(format.nSamplesPerSec / 10, &data));
            EXPECT_EQ(S_OK, render->ReleaseBuffer(format.nSamplesPerSec / 10, AUDCLNT_BUFFERFLAGS_SILENT));
            EXPECT_EQ(S_OK, client->Start());
            EXPECT_EQ(S_OK, client->Stop());
        }
    }
}

}  // namespace
