// The machine's real Core Audio told of endpoint changes: a client registered with
// RegisterEndpointNotificationCallback while a playback device is plugged in, becomes
// the default and is taken away again, and a loopback capture of that device while it
// goes. Under Wine, scripts/test_windows.sh runs it against a private sound server on
// the Linux side, whose tools it reaches through the test bridge
// (tests/python/windows_bridge.py, named by KELVANE_TEST_BRIDGE): the device is a null
// sink loaded into the server and unloaded again.
//
// What the platform tells and answers is printed ("note:" lines): whether it tells of
// the new device and the new default, and whether the capture fails when its device
// goes or goes quiet (so that a capture which follows devices must also notice a
// stall). What is required is what such a capture relies on: registration and
// unregistration are balanced (the client's references come back) and no callback
// comes after UnregisterEndpointNotificationCallback has returned.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "com_ref.h"
#include "notification_log.h"

namespace kelvane {
namespace {

using test::ComRef;
using test::NotificationLog;
using Clock = std::chrono::steady_clock;

void note(const std::string& text) { std::cout << "note: " << text << std::endl; }

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// One request to the bridge: a pactl command carried out on the Linux side. The
// arguments are plain words (no quotes or backslashes to escape in JSON).
class Bridge {
public:
    Bridge() {
        const char* address = std::getenv("KELVANE_TEST_BRIDGE");
        if (!address) return;
        const std::string text = address;
        const std::size_t colon = text.rfind(':');
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) != 0) return;
        socket_ = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        if (socket_ != INVALID_SOCKET && ::connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
        freeaddrinfo(found);
    }
    ~Bridge() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }

    // What pactl printed, without its line ending; empty when it failed.
    std::string pactl(const std::vector<std::string>& arguments) {
        const std::string answer = call(arguments);
        const std::string key = R"("result": ")";
        const std::size_t at = answer.find(key);
        if (at == std::string::npos) return "";
        std::string printed = answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
        while (printed.size() >= 2 && printed.compare(printed.size() - 2, 2, "\\n") == 0) {
            printed.resize(printed.size() - 2);  // the escaped line ending
        }
        return printed;
    }

private:
    // The bridge's answer line (a JSON object), empty when there was none.
    std::string call(const std::vector<std::string>& arguments) {
        std::string request = R"({"call": "pactl", "arguments": [)";
        for (std::size_t i = 0; i < arguments.size(); ++i) request += (i ? ", \"" : "\"") + arguments[i] + "\"";
        request += "]}\n";
        if (::send(socket_, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
            return "";
        }
        std::string answer;
        char c = 0;
        while (::recv(socket_, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
};

// The render endpoint whose friendly name holds `name`, if there is one now.
bool find_output(IMMDeviceEnumerator* enumerator, const std::wstring& name, IMMDevice** device) {
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()))) return false;
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> candidate;
        ComRef<IPropertyStore> store;
        if (FAILED(collection->Item(i, candidate.put())) || FAILED(candidate->OpenPropertyStore(STGM_READ, store.put()))) {
            continue;
        }
        PROPVARIANT value;
        PropVariantInit(&value);
        bool matches = SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
                       std::wstring(value.pwszVal).find(name) != std::wstring::npos;
        PropVariantClear(&value);
        if (matches) {
            *device = candidate.get();
            (*device)->AddRef();
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string>& events, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < events.size(); ++i) text += (text.empty() ? "" : "; ") + events[i];
    return text.empty() ? "nothing" : text;
}

class WineNotifications : public testing::Test {
protected:
    void SetUp() override {
        const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_TRUE(joined == S_OK || joined == S_FALSE) << hex(joined);
        joined_ = true;
    }
    void TearDown() override {
        enumerator_.reset();
        if (joined_) CoUninitialize();
    }

    bool joined_ = false;
    ComRef<IMMDeviceEnumerator> enumerator_;
};

// The id of the default output, or what the platform answered instead.
std::string default_output_id(IMMDeviceEnumerator* enumerator) {
    ComRef<IMMDevice> device;
    HRESULT found = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
    LPWSTR id = nullptr;
    if (SUCCEEDED(found)) found = device->GetId(&id);
    if (FAILED(found)) return hex(found);
    std::string text;
    for (const WCHAR* c = id; *c; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
    CoTaskMemFree(id);
    return text;
}

TEST_F(WineNotifications, WhatThePlatformTellsOfADeviceThatComesAndGoes) {
    Bridge bridge;
    if (!bridge.connected()) GTEST_SKIP() << "no test bridge (KELVANE_TEST_BRIDGE): run by scripts/test_windows.sh";

    // Wine may list the devices once per process, when it first creates an enumerator:
    // the device to take away is plugged in before.
    const std::string module = bridge.pactl({"load-module", "module-null-sink", "sink_name=wine_notified",
                                             "sink_properties=device.description=WineNotified"});
    ASSERT_FALSE(module.empty()) << "the bridge did not load the sink";
    ASSERT_EQ(S_OK, CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                     enumerator_.put_void()));

    std::atomic<bool> unregistered{false};
    std::atomic<int> called_after_unregister{0};
    NotificationLog log;
    log.set_hook([&] {
        if (unregistered) ++called_after_unregister;
    });
    const HRESULT registered = enumerator_->RegisterEndpointNotificationCallback(&log);
    note("RegisterEndpointNotificationCallback: " + hex(registered) + ", the client's references then " +
         std::to_string(log.references()));

    // Each step, then what the client was told within two seconds of it.
    std::size_t seen = 0;
    auto step = [&](const char* what, const std::vector<std::string>& arguments) {
        const std::string answer = bridge.pactl(arguments);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::vector<std::string> events = log.events();
        note(std::string(what) + ": told " + joined(events, seen) + "; the default output is then " +
             default_output_id(enumerator_.get()));
        seen = events.size();
        return answer;
    };
    const std::string previous_default = bridge.pactl({"get-default-sink"});
    note("the default output at first: " + default_output_id(enumerator_.get()));
    step("the new sink becomes the server's default sink", {"set-default-sink", "wine_notified"});
    const std::string added = step("another sink is loaded", {"load-module", "module-null-sink", "sink_name=wine_added"});
    {
        ComRef<IMMDevice> found;
        note(std::string("a sink loaded after the enumerator was created is ") +
             (find_output(enumerator_.get(), L"wine_added", found.put()) ? "" : "not ") + "listed by it");
        ComRef<IMMDeviceEnumerator> fresh;
        if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                       __uuidof(IMMDeviceEnumerator), fresh.put_void()))) {
            note(std::string("... and ") + (find_output(fresh.get(), L"wine_added", found.put()) ? "" : "not ") +
                 "by an enumerator created after it");
        }
    }
    if (!added.empty()) step("that sink is unloaded", {"unload-module", added});

    // A loopback capture of the new device, while it goes.
    ComRef<IMMDevice> device;
    const bool listed = find_output(enumerator_.get(), L"WineNotified", device.put());
    note(std::string("the new sink is ") + (listed ? "" : "not ") + "listed as a playback device");
    ComRef<IAudioClient> client;
    ComRef<IAudioCaptureClient> capture;
    if (listed) {
        WAVEFORMATEX* format = nullptr;
        HRESULT opened = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
        if (SUCCEEDED(opened)) opened = client->GetMixFormat(&format);
        if (SUCCEEDED(opened)) {
            opened = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                        platform::reference_time_per_second, 0, format, nullptr);
        }
        CoTaskMemFree(format);
        if (SUCCEEDED(opened)) opened = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
        if (SUCCEEDED(opened)) opened = client->Start();
        note("a loopback capture of it: " + hex(opened));
        if (FAILED(opened)) capture.reset();
    }

    // Polled every 5 ms while the device goes and for three seconds after.
    std::atomic<bool> polling{capture.get() != nullptr};
    std::atomic<std::uint64_t> frames_captured{0};
    std::vector<std::string> answers;
    std::thread poller([&] {
        const Clock::time_point began = Clock::now();
        HRESULT last = S_OK;
        while (polling) {
            UINT32 frames = 0;
            HRESULT polled = capture->GetNextPacketSize(&frames);
            if (SUCCEEDED(polled) && frames != 0) {
                BYTE* data = nullptr;
                DWORD flags = 0;
                polled = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                if (SUCCEEDED(polled) && frames != 0) {
                    capture->ReleaseBuffer(frames);
                    frames_captured += frames;
                }
            }
            if (polled != last || answers.empty()) {
                const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
                answers.push_back(hex(polled) + " from " + std::to_string(at) + " ms");
                last = polled;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    if (!polling) poller.join();
    step("the default sink is set back", {"set-default-sink", previous_default});
    const std::uint64_t frames_before_unload = frames_captured;
    step("the sink is unloaded", {"unload-module", module});
    if (poller.joinable()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        note("frames captured before the unload: " + std::to_string(frames_before_unload) + ", in the 3 s after it: " +
             std::to_string(frames_captured - frames_before_unload));
        polling = false;
        poller.join();
        std::string polls;
        for (const std::string& answer : answers) polls += (polls.empty() ? "" : ", ") + answer;
        note("the capture's polls answered: " + polls);
        const bool failed = answers.back().rfind("0x0", 0) != 0;
        note(std::string("after the device went, the capture ") + (failed ? "fails" : "still succeeds"));
    }

    if (SUCCEEDED(registered)) {
        ASSERT_EQ(S_OK, enumerator_->UnregisterEndpointNotificationCallback(&log));
        unregistered = true;
        const std::string unwatched = bridge.pactl({"load-module", "module-null-sink", "sink_name=wine_unwatched"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!unwatched.empty()) bridge.pactl({"unload-module", unwatched});
        EXPECT_EQ(0, called_after_unregister.load());
    }
    EXPECT_EQ(1u, log.references());
}

}  // namespace
}  // namespace kelvane
