// The fake platform's endpoint changes as code written against Core Audio sees them: a
// new default, a device unplugged and plugged in again, an invalidated device. What
// registered notification clients are told, what the endpoint's clients then answer,
// and that a client is not called once it has been unregistered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com_ref.h"
#include "fake_audio.h"
#include "notification_log.h"

namespace kelvane {
namespace {

using test::ComRef;
using test::NotificationLog;

// Ids as the platform's interfaces take them (WCHAR is wchar_t on Windows), and back.
std::basic_string<WCHAR> wide(const std::u16string& text) { return {text.begin(), text.end()}; }
// Copies up to the terminating zero, so `text` must not be null; an empty string gives an empty
// result. Each unit is cast down to 16 bits, which loses nothing for the ids used in these tests
// even where WCHAR is declared as another type than char16_t.
std::u16string utf16(const WCHAR* text) {
    std::u16string copy;
    for (std::size_t at = 0; text[at]; ++at) copy += static_cast<char16_t>(text[at]);
    return copy;
}

// One frame is 2 channels of 32 bits, 8 bytes, which is why the packets below hold 480 * 8 bytes
// for 480 frames: 10 ms at 48000 Hz.
const std::vector<std::uint8_t> stereo_float = fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);

// Each test gets a fixture of its own, so the endpoints a test unplugs or adds on its `fake_` do
// not carry over to the next one.
class FakeEndpointChanges : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.set_endpoints({{u"speakers", u"Speakers", eRender, stereo_float},
                             {u"headset", u"Headset", eRender, stereo_float},
                             {u"mic", u"Microphone", eCapture, stereo_float}},
                            u"speakers", u"mic");
        // Through the platform's factory, as the engine activates it: the fake's.
        ASSERT_EQ(S_OK, platform::create_instance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                  interface_id<IMMDeviceEnumerator>(), enumerator_.put_void()));
    }

    // A loopback capture of `id`, started.
    struct Capture {
        // Members are released in reverse order of declaration: the capture service first, then
        // its client, then the device.
        ComRef<IMMDevice> device;
        ComRef<IAudioClient> client;
        ComRef<IAudioCaptureClient> capture;
    };
    // Fills `opened` through a pointer because a gtest ASSERT can only return from a void
    // function. Such a return leaves this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void open_capture(const std::u16string& id, Capture* opened) {
        ASSERT_EQ(S_OK, enumerator_->GetDevice(wide(id).c_str(), opened->device.put()));
        ASSERT_EQ(S_OK, opened->device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, opened->client.put_void()));
        // The format block is plain bytes, so its leading WAVEFORMATEX is copied into a real
        // object instead of being read through a cast pointer. The block must hold at least sizeof
        // format bytes.
        WAVEFORMATEX format{};
        std::memcpy(&format, stereo_float.data(), sizeof format);
        // The loopback flag is what lets an output endpoint be captured. The buffer is one second
        // long, and the period stays 0 as shared mode requires.
        ASSERT_EQ(S_OK, opened->client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                                   platform::reference_time_per_second, 0, &format, nullptr));
        // The capture service can be had only from an initialized client, so this step has to
        // follow Initialize.
        ASSERT_EQ(S_OK, opened->client->GetService(IID_IAudioCaptureClient, opened->capture.put_void()));
        ASSERT_EQ(S_OK, opened->client->Start());
    }

    // What the capture client answers to a poll and a read of the packet queued for it.
    static std::vector<HRESULT> poll_and_read(IAudioCaptureClient* capture) {
        UINT32 frames = 0;
        BYTE* data = nullptr;
        DWORD flags = 0;
        // The answers are kept apart and returned in call order, the poll first. The read is made
        // even when the poll fails, so that a test sees what both calls say about an invalidated
        // device.
        HRESULT polled = capture->GetNextPacketSize(&frames);
        HRESULT read = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        // Only a successful read that gave frames is released. An empty buffer also counts as
        // success, with nothing to give back; a packet that was read has to be released before the
        // next one can be.
        if (SUCCEEDED(read) && frames != 0) capture->ReleaseBuffer(frames);
        return {polled, read};
    }

    // Gives the ids in the order of the collection, so comparing the result with an expected list
    // checks the order too. An item that cannot be fetched is left out and shows up as a shorter
    // list.
    std::vector<std::u16string> listed(EDataFlow flow) {
        ComRef<IMMDeviceCollection> collection;
        EXPECT_EQ(S_OK, enumerator_->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.put()));
        std::vector<std::u16string> ids;
        UINT32 count = 0;
        // EXPECT lets the function go on after a failed enumeration; the null check then leaves
        // `count` at 0 and the result empty.
        if (collection) collection->GetCount(&count);
        for (UINT32 i = 0; i < count; ++i) {
            ComRef<IMMDevice> device;
            LPWSTR id = nullptr;
            if (SUCCEEDED(collection->Item(i, device.put())) && SUCCEEDED(device->GetId(&id))) {
                ids.push_back(utf16(id));
                // GetId hands over a string in task memory that the caller owns; it is copied
                // first and then freed.
                CoTaskMemFree(id);
            }
        }
        return ids;
    }

    // Declared before `enumerator_` so that it is destroyed after it: the enumerator is released
    // while the fake still exists.
    fake::FakeAudio fake_;
    ComRef<IMMDeviceEnumerator> enumerator_;
};

// One step of a scenario. `told` holds only the events this step adds to the log, while
// `outputs_listed` is the whole list of active outputs after it.
struct Change {
    const char* what;
    std::function<void(fake::FakeAudio&)> make;
    std::vector<std::string> told;
    std::vector<std::u16string> outputs_listed;
};

TEST_F(FakeEndpointChanges, ClientsAreToldAndTheDevicesClientsFollow) {
    NotificationLog log;
    ASSERT_EQ(S_OK, enumerator_->RegisterEndpointNotificationCallback(&log));
    Capture old_speakers;
    ASSERT_NO_FATAL_FAILURE(open_capture(u"speakers", &old_speakers));
    const fake::Packet packet = {std::vector<std::uint8_t>(480 * 8, 0), 480, 0, false};

    // The steps build on one another and cannot be reordered freely. The number in a "state" event
    // is the DEVICE_STATE value: 1 active, 4 not present, 8 unplugged. A change of default is told
    // once for each of the three roles. The speakers come back as a state change because their id
    // is already known, whereas the dock is new and is told as added.
    const Change changes[] = {
        {"the headset becomes the default output",
         [](fake::FakeAudio& fake) { fake.change_default_endpoint(eRender, u"headset"); },
         {"default render console headset", "default render multimedia headset",
          "default render communications headset"},
         {u"speakers", u"headset"}},
        {"the speakers are unplugged", [](fake::FakeAudio& fake) { fake.unplug_endpoint(u"speakers"); },
         {"state speakers 4"}, {u"headset"}},
        {"the headphone jack is emptied",
         [](fake::FakeAudio& fake) { fake.unplug_endpoint(u"headset", DEVICE_STATE_UNPLUGGED); },
         {"state headset 8"}, {}},
        {"no output is left to be the default",
         [](fake::FakeAudio& fake) { fake.change_default_endpoint(eRender, u""); },
         {"default render console none", "default render multimedia none", "default render communications none"},
         {}},
        {"the speakers come back",
         [](fake::FakeAudio& fake) { fake.plug_endpoint({u"speakers", u"Speakers", eRender, stereo_float}); },
         {"state speakers 1"}, {u"speakers"}},
        {"a new device is added",
         [](fake::FakeAudio& fake) { fake.plug_endpoint({u"dock", u"Dock", eRender, stereo_float}); },
         {"added dock"}, {u"speakers", u"dock"}},
    };
    // The log keeps growing, so this marks where the current step's events begin: 0 for the first
    // step, 3 after its three default events, 4 after the speakers go, and so on.
    std::size_t seen = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make(fake_);
        const std::vector<std::string> events = log.events();
        EXPECT_EQ(change.told, std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()));
        seen = events.size();
        EXPECT_EQ(change.outputs_listed, listed(eRender));
    }
    // The fake calls its clients on the thread that makes the change, before the change returns.
    // The loop above relies on this when it reads the log without waiting.
    for (std::thread::id thread : log.threads()) EXPECT_EQ(std::this_thread::get_id(), thread);

    // The capture opened before the speakers went stays invalid; a new one reads on.
    fake_.queue_packet(packet);
    // The failed read must leave the queued packet in place, since the new capture below is
    // expected to get it.
    EXPECT_EQ((std::vector<HRESULT>{AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_DEVICE_INVALIDATED}),
              poll_and_read(old_speakers.capture.get()));
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, old_speakers.client->Stop());
    Capture new_speakers;
    ASSERT_NO_FATAL_FAILURE(open_capture(u"speakers", &new_speakers));
    // S_OK from the read means a packet was delivered; an empty buffer would answer
    // AUDCLNT_S_BUFFER_EMPTY, another success code.
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), poll_and_read(new_speakers.capture.get()));
    EXPECT_EQ(0u, fake_.packets_left());

    // An unplugged device is still found by id; it tells its state and cannot be activated.
    ComRef<IMMDevice> headset;
    ASSERT_EQ(S_OK, enumerator_->GetDevice(wide(u"headset").c_str(), headset.put()));
    DWORD state = 0;
    EXPECT_EQ(S_OK, headset->GetState(&state));
    EXPECT_EQ(DEVICE_STATE_UNPLUGGED, state);
    ComRef<IAudioClient> refused;
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, headset->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, refused.put_void()));
    ComRef<IMMDevice> default_output;
    // The default was cleared in the fourth step, and plugging in the speakers and the dock
    // afterwards did not choose a new one, although both are active.
    EXPECT_EQ(fake::fake_not_found, enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, default_output.put()));

    ASSERT_EQ(S_OK, enumerator_->UnregisterEndpointNotificationCallback(&log));
    // Registration may hold references to the client; once it is undone, only the log's own is
    // left.
    EXPECT_EQ(1u, log.references());
    EXPECT_TRUE(fake_.notification_clients().empty());
}

TEST_F(FakeEndpointChanges, AnInvalidatedDevicesClientsFailAndNewOnesWork) {
    Capture before;
    ASSERT_NO_FATAL_FAILURE(open_capture(u"speakers", &before));
    NotificationLog log;
    ASSERT_EQ(S_OK, enumerator_->RegisterEndpointNotificationCallback(&log));
    // Unlike unplugging, this keeps the endpoint available and tells no one: clients learn of it
    // only from their failing calls, as the empty log below confirms.
    fake_.invalidate_endpoint(u"speakers");
    fake_.queue_packet({std::vector<std::uint8_t>(480 * 8, 0), 480, 0, false});

    EXPECT_EQ((std::vector<HRESULT>{AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_DEVICE_INVALIDATED}),
              poll_and_read(before.capture.get()));
    ComRef<IAudioCaptureClient> another;
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, before.client->GetService(IID_IAudioCaptureClient, another.put_void()));
    // The same device object activates a working client.
    Capture after;
    ASSERT_NO_FATAL_FAILURE(open_capture(u"speakers", &after));
    EXPECT_EQ((std::vector<HRESULT>{S_OK, S_OK}), poll_and_read(after.capture.get()));
    EXPECT_EQ(0u, fake_.packets_left());
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(S_OK, enumerator_->UnregisterEndpointNotificationCallback(&log));
}

TEST_F(FakeEndpointChanges, UnregisterWaitsForACallbackUnderWayAndNoneRunsAfterIt) {
    // Written on one thread and read on the other, hence atomic. They are declared before `slow`,
    // whose hook refers to them, and so outlive it.
    std::atomic<bool> in_callback{false};
    std::atomic<bool> callback_returned{false};
    std::atomic<bool> unregistered{false};
    std::atomic<int> called_after_unregister{0};
    NotificationLog slow;
    slow.set_hook([&] {
        // The order matters. A late call is counted first; then `in_callback` lets the test go on
        // to unregister while the sleep keeps this call under way; `callback_returned` is set
        // last, so an Unregister that did not wait would find it still false.
        if (unregistered) ++called_after_unregister;
        in_callback = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        callback_returned = true;
    });
    ASSERT_EQ(S_OK, enumerator_->RegisterEndpointNotificationCallback(&slow));
    // A second registration of the same client is refused, so the single Unregister below is
    // enough to end its notifications.
    EXPECT_EQ(E_INVALIDARG, enumerator_->RegisterEndpointNotificationCallback(&slow));
    EXPECT_EQ(E_POINTER, enumerator_->RegisterEndpointNotificationCallback(nullptr));

    // The system's thread of notifications, here a thread of the test's.
    std::thread system([this] { fake_.change_default_endpoint(eRender, u"headset"); });
    while (!in_callback) std::this_thread::yield();
    ASSERT_EQ(S_OK, enumerator_->UnregisterEndpointNotificationCallback(&slow));
    EXPECT_TRUE(callback_returned) << "Unregister returned while the client was being told";
    // Set only after Unregister has returned, so the hook counts just those calls that begin
    // later.
    unregistered = true;
    // Joined before the next change, so that nothing from the first one can still be running when
    // the counter is read.
    system.join();
    // A client still registered would be called by this change and raise the counter.
    fake_.change_default_endpoint(eRender, u"speakers");

    EXPECT_EQ(0, called_after_unregister.load());
    EXPECT_EQ(1u, slow.references());
    EXPECT_EQ(fake::fake_not_found, enumerator_->UnregisterEndpointNotificationCallback(&slow));
}

}  // namespace
}  // namespace kelvane
