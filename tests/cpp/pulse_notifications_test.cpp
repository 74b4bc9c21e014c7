// The sound-server backend's endpoint notifications against a private PulseAudio
// server: what a client registered with RegisterEndpointNotificationCallback is told
// when devices come and go and the defaults change, on which thread, and that nothing
// reaches it once UnregisterEndpointNotificationCallback has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "capture_thread.h"
#include "com_ref.h"
#include "endpoint_capture.h"
#include "loaded_module.h"
#include "notification_log.h"
#include "sound_server.h"
#include "server_enumerator_test.h"
#include "sound_server_test.h"

namespace {

using namespace kelvane::test;

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
constexpr HRESULT not_found = hresult_from_bits(0x80070490u);

std::string id_of_default(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
    ComRef<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.put()))) return "none";
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id))) return "?";
    std::string narrow;
    for (std::size_t at = 0; id[at]; ++at) narrow += static_cast<char>(id[at]);
    CoTaskMemFree(id);
    return narrow;
}

using PulseNotificationsTest = ServerEnumeratorTest;

// One step of a desktop's day, and what a registered client is told of it.
struct Step {
    const char* what;
    std::function<bool()> act;
    std::vector<std::string> told;
};

TEST_F(PulseNotificationsTest, ClientsAreToldOfDevicesAndDefaults) {
    NotificationLog log;
    ASSERT_EQ(S_OK, enumerator()->RegisterEndpointNotificationCallback(&log));
    EXPECT_EQ(2u, log.references()) << "the enumerator holds the client while it is registered";

    std::unique_ptr<LoadedModule> sink;
    std::unique_ptr<LoadedModule> microphone;
    const std::string fifo = server().directory() + "/notified_mic.fifo";
    const std::string old_default = default_sink();
    const Step steps[] = {
        {"a sink is plugged in",
         [&] {
             sink = std::make_unique<LoadedModule>(
                 server(), "module-null-sink sink_name=notified_sink format=float32le rate=48000 channels=2");
             return sink->loaded();
         },
         {"added notified_sink", "state notified_sink 1"}},
        {"it becomes the default output", [&] { return server().pactl("set-default-sink notified_sink"); },
         {"default render console notified_sink"}},
        {"a microphone is plugged in",
         [&] {
             microphone = std::make_unique<LoadedModule>(
                 server(), "module-pipe-source source_name=notified_mic file=" + fifo +
                               " format=float32le rate=48000 channels=2");
             return microphone->loaded();
         },
         {"added notified_mic", "state notified_mic 1"}},
        {"it becomes the default input", [&] { return server().pactl("set-default-source notified_mic"); },
         {"default capture console notified_mic", "default capture multimedia notified_mic",
          "default capture communications notified_mic"}},
        {"a monitor becomes the default source: no input is default",
         [&] { return server().pactl("set-default-source " + old_default + ".monitor"); },
         {"default capture console none", "default capture multimedia none", "default capture communications none"}},
        {"the microphone is unplugged", [&] { return microphone->unload(); },
         {"state notified_mic 4", "removed notified_mic"}},
        {"the default output is unplugged: the server chooses another", [&] { return sink->unload(); },
         {"state notified_sink 4", "removed notified_sink", "default render console <new default>"}},
    };
    const std::string new_default_told = "default render console <new default>";
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.act());
        std::vector<std::string> expected = step.told;
        for (std::string& event : expected) {
            if (event != new_default_told) continue;
            // PipeWire has no default sink for a moment, and says so, before it
            // chooses another.
            std::string chosen;
            ASSERT_TRUE(eventually([&] { return (chosen = id_of_default(enumerator(), eRender)) != "none"; }, 5s));
            event = "default render console " + chosen;
        }
        // Nothing iterates the connection unless asked to: each query takes in what the
        // server has sent, and so delivers the notifications, on this thread.
        ASSERT_TRUE(eventually(
            [&] {
                ComRef<IMMDevice> device;
                enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
                const std::vector<std::string> events = log.events();
                return events.size() >= seen + expected.size() && events.back() == expected.back();
            },
            5s));
        // A moment more, for anything that should not come.
        std::this_thread::sleep_for(100ms);
        ComRef<IMMDevice> device;
        enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
        const std::vector<std::string> all_events = log.events();
        std::vector<std::string> events(all_events.begin() + static_cast<std::ptrdiff_t>(seen), all_events.end());
        seen += events.size();
        if (step.told.back() == new_default_told && events.size() == expected.size() + 1 &&
            events[events.size() - 2] == "default render console none") {
            events.erase(events.end() - 2);
        }
        EXPECT_EQ(expected, events);
    }
    for (std::thread::id thread : log.threads()) EXPECT_EQ(std::this_thread::get_id(), thread);

    ASSERT_EQ(S_OK, enumerator()->UnregisterEndpointNotificationCallback(&log));
    EXPECT_EQ(1u, log.references());
}

TEST_F(PulseNotificationsTest, NothingIsToldOnceUnregisterHasReturned) {
    // A capture polls on its own thread, which therefore delivers the notifications,
    // while this thread flips the default and unregisters clients.
    ComRef<IMMDevice> device;
    ASSERT_EQ(S_OK, enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
    CaptureStream loopback;
    ASSERT_NO_FATAL_FAILURE(open_capture(device.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, &loopback));
    ASSERT_EQ(S_OK, loopback.client->Start());

    std::atomic<bool> unregistered{false};
    std::atomic<int> told_after_unregister{0};
    NotificationLog leaving;
    leaving.set_hook([&] {
        if (unregistered) ++told_after_unregister;
        std::this_thread::sleep_for(20ms);  // a callback under way when Unregister is called
    });
    NotificationLog staying;
    // Unregisters itself and the next client from its first callback: neither is told
    // anything more, not even of the event under way.
    NotificationLog leaves_on_first_call;
    NotificationLog removed_by_another;
    leaves_on_first_call.set_hook([&] {
        enumerator()->UnregisterEndpointNotificationCallback(&leaves_on_first_call);
        enumerator()->UnregisterEndpointNotificationCallback(&removed_by_another);
    });
    for (NotificationLog* log : {&leaving, &staying, &leaves_on_first_call, &removed_by_another}) {
        ASSERT_EQ(S_OK, enumerator()->RegisterEndpointNotificationCallback(log));
    }

    CaptureLoop capture(loopback.capture.get(), loopback.format);
    // An odd number of flips ends on the other sink, so a client is told of that last
    // default even when the server's answers fold several flips into one.
    std::string current = default_sink();
    auto flip_default = [&] {
        for (int i = 0; i < 3; ++i) {
            current = current == default_sink() ? sink_table().at(1).name : default_sink();
            ASSERT_TRUE(server().pactl("set-default-sink " + current));
        }
    };
    auto told_of_current = [&](const NotificationLog& log) {
        return eventually(
            [&] {
                const std::vector<std::string> events = log.events();
                return !events.empty() && events.back() == "default render console " + current;
            },
            5s);
    };
    ASSERT_NO_FATAL_FAILURE(flip_default());
    ASSERT_TRUE(told_of_current(leaving)) << "the capture delivered nothing";
    ASSERT_EQ(S_OK, enumerator()->UnregisterEndpointNotificationCallback(&leaving));
    unregistered = true;
    ASSERT_NO_FATAL_FAILURE(flip_default());
    ASSERT_TRUE(told_of_current(staying));
    // Until the capture ends, nothing but its polling iterates the connection.
    const std::vector<std::thread::id> threads = staying.threads();
    capture.finish();
    ASSERT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();

    EXPECT_EQ(0, told_after_unregister.load());
    EXPECT_EQ(1u, leaving.references());
    EXPECT_EQ(1u, leaves_on_first_call.events().size());
    EXPECT_EQ(1u, leaves_on_first_call.references());
    EXPECT_TRUE(removed_by_another.events().empty());
    EXPECT_EQ(1u, removed_by_another.references());
    for (std::thread::id thread : threads) EXPECT_NE(std::this_thread::get_id(), thread);
    EXPECT_EQ(S_OK, enumerator()->UnregisterEndpointNotificationCallback(&staying));
    EXPECT_EQ(S_OK, loopback.client->Stop());
}

TEST_F(PulseNotificationsTest, RegistrationErrorsAndRelease) {
    NotificationLog log;
    NotificationLog never_registered;
    EXPECT_EQ(E_POINTER, enumerator()->RegisterEndpointNotificationCallback(nullptr));
    EXPECT_EQ(E_POINTER, enumerator()->UnregisterEndpointNotificationCallback(nullptr));
    EXPECT_EQ(not_found, enumerator()->UnregisterEndpointNotificationCallback(&never_registered));
    ASSERT_EQ(S_OK, enumerator()->RegisterEndpointNotificationCallback(&log));
    EXPECT_EQ(E_INVALIDARG, enumerator()->RegisterEndpointNotificationCallback(&log));
    EXPECT_EQ(not_found, enumerator()->UnregisterEndpointNotificationCallback(&never_registered));
    EXPECT_EQ(2u, log.references());
    // An enumerator that goes lets go of the clients still registered.
    enumerator_.reset();
    EXPECT_EQ(1u, log.references());
    EXPECT_EQ(1u, never_registered.references());
}

TEST_F(PulseNotificationsTest, RegisteringWithAServerThatWentFails) {
    std::string error;
    std::unique_ptr<SoundServer> doomed = SoundServer::start(&error);
    ASSERT_TRUE(doomed) << error;
    ComRef<IMMDeviceEnumerator> enumerator;
    {
        ServerAddressOverride address(doomed->address());
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                         enumerator.put_void()));
    }
    ASSERT_TRUE(doomed->kill_hard());
    // The connection learns of the loss on its next look at the socket.
    ComRef<IMMDevice> device;
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()));
    NotificationLog log;
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, enumerator->RegisterEndpointNotificationCallback(&log));
    EXPECT_EQ(1u, log.references());
}

}  // namespace
