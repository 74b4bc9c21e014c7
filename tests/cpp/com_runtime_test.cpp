// The COM runtime substitute: per-thread apartments and their balancing, injected
// initialization failures, task memory accounting, the replaceable class factory, and
// the identifiers and layouts the engine relies on. Built for Windows, the same tests
// hold the real COM runtime to the rules the substitute follows.
#include "audio_platform.h"
#include "platform_probes.h"
#if !defined(_WIN32)
#include "com_substitute/com_runtime_control.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvane::probe::apartment_depth;

// Runs `body` on a fresh thread, which starts outside every apartment.
template <class Body>
void on_fresh_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(Apartments, InitializeReportsFirstRepeatAndChangedModePerThread) {
    on_fresh_thread([] {
        EXPECT_EQ(apartment_depth(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(apartment_depth(), 1);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(apartment_depth(), 2);
        // The other model is refused and leaves the apartment as it was.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(apartment_depth(), 2);

        // Meanwhile another thread has an apartment of its own, of either model.
        on_fresh_thread([] {
            EXPECT_EQ(apartment_depth(), 0);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            EXPECT_EQ(apartment_depth(), 1);
            CoUninitialize();
            EXPECT_EQ(apartment_depth(), 0);
        });
        EXPECT_EQ(apartment_depth(), 2);

        CoUninitialize();
        EXPECT_EQ(apartment_depth(), 1);
        CoUninitialize();
        EXPECT_EQ(apartment_depth(), 0);

        // Once balanced the thread may join the other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(apartment_depth(), 0);
    });
}

TEST(Apartments, UninitializeWithoutApartmentDoesNotGoNegative) {
    on_fresh_thread([] {
        CoUninitialize();
        EXPECT_EQ(apartment_depth(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(apartment_depth(), 1);
        CoUninitialize();
    });
}

TEST(Apartments, InjectedFailureIsOneShotAndReachesAnyThread) {
#if defined(_WIN32)
    GTEST_SKIP() << "failures are injected through the Linux substitute's test control; Windows has none";
#else
    kelvane::platform::fail_next_co_initialize(E_OUTOFMEMORY);
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(apartment_depth(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(apartment_depth(), 1);
        CoUninitialize();
    });

    // S_OK withdraws a pending failure.
    kelvane::platform::fail_next_co_initialize(E_FAIL);
    kelvane::platform::fail_next_co_initialize(S_OK);
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
#endif
}

TEST(TaskMemory, AllocationsAreCountedUntilFreed) {
    const long before = kelvane::probe::task_memory_blocks_outstanding();
    std::vector<void*> blocks;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        void* block = CoTaskMemAlloc(size);
        ASSERT_NE(block, nullptr) << "size " << size;
        blocks.push_back(block);
    }
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), before + 3);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), before + 3);
    for (void* block : blocks) CoTaskMemFree(block);
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), before);
}

// A factory that records what it was asked for.
struct FactoryCall {
    int count = 0;
    CLSID clsid{};
    IID iid{};
    DWORD context = 0;
};
FactoryCall recorded_call;
constexpr HRESULT recording_factory_result = hresult_from_bits(0x80041234u);

// Activation as the engine asks for it. The substitute's CoCreateInstance itself goes
// through the installed factory; on Windows CoCreateInstance is the system's, and only
// create_instance consults the factory.
HRESULT activate(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** result) {
#if defined(_WIN32)
    return kelvane::platform::create_instance(clsid, outer, context, iid, result);
#else
    return CoCreateInstance(clsid, outer, context, iid, result);
#endif
}

HRESULT recording_factory(REFCLSID clsid, IUnknown*, DWORD context, REFIID iid, void** result) {
    ++recorded_call.count;
    recorded_call.clsid = clsid;
    recorded_call.iid = iid;
    recorded_call.context = context;
    *result = nullptr;
    return recording_factory_result;
}

TEST(ClassFactory, InstalledFactoryServesActivationUntilDefaultIsRestored) {
    using kelvane::platform::set_class_factory;
    recorded_call = {};

    EXPECT_EQ(set_class_factory(&recording_factory), &kelvane::platform::default_create_instance);

    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(activate(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, interface_id<IMMDeviceEnumerator>(), &object),
              recording_factory_result);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(recorded_call.count, 1);
    EXPECT_TRUE(IsEqualGUID(recorded_call.clsid, CLSID_MMDeviceEnumerator));
    EXPECT_TRUE(IsEqualGUID(recorded_call.iid, interface_id<IMMDeviceEnumerator>()));
    EXPECT_EQ(recorded_call.context, static_cast<DWORD>(CLSCTX_ALL));

    EXPECT_EQ(set_class_factory(nullptr), &recording_factory);
    // Whatever the default answers (it may reach a sound server), the replaced
    // factory is not asked again.
    object = nullptr;
    HRESULT result =
        activate(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, interface_id<IMMDeviceEnumerator>(), &object);
    if (SUCCEEDED(result) && object) static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(recorded_call.count, 1);
    EXPECT_EQ(set_class_factory(nullptr), &kelvane::platform::default_create_instance);
}

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
GUID parse_guid(const std::string& text) {
    GUID guid{};
    unsigned int data1 = 0;  // GUID::Data1 is an unsigned long on Windows
    unsigned int data4[8];
    int fields = std::sscanf(text.c_str(), "{%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x}", &data1, &guid.Data2,
                             &guid.Data3, &data4[0], &data4[1], &data4[2], &data4[3], &data4[4], &data4[5],
                             &data4[6], &data4[7]);
    EXPECT_EQ(fields, 11) << text;
    guid.Data1 = data1;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(data4[i]);
    return guid;
}

TEST(Identifiers, MatchTheirPublishedValues) {
    struct Case {
        const char* name;
        const GUID& value;
        const char* text;
    };
    const Case cases[] = {
        {"CLSID_MMDeviceEnumerator", CLSID_MMDeviceEnumerator, "{BCDE0395-E52F-467C-8E3D-C4579291692E}"},
        {"IID_IMMDeviceEnumerator", interface_id<IMMDeviceEnumerator>(), "{A95664D2-9614-4F35-A746-DE8DB63617E6}"},
        {"IID_IAudioClient", interface_id<IAudioClient>(), "{1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}"},
        {"IID_IAudioCaptureClient", interface_id<IAudioCaptureClient>(), "{C8ADBD64-E71E-48A0-A4DE-185C395CD317}"},
        {"IID_IAudioRenderClient", interface_id<IAudioRenderClient>(), "{F294ACFC-3146-4483-A7BF-ADDCA7C260E2}"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(IsEqualGUID(c.value, parse_guid(c.text))) << c.name;
    }
    EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
}

TEST(ResultCodes, SuccessIsNonNegative) {
    struct Case {
        const char* name;
        HRESULT code;
        bool succeeded;
    };
    const Case cases[] = {
        {"S_OK", S_OK, true},
        {"S_FALSE", S_FALSE, true},
        {"AUDCLNT_S_BUFFER_EMPTY", AUDCLNT_S_BUFFER_EMPTY, true},
        {"E_FAIL", E_FAIL, false},
        {"RPC_E_CHANGED_MODE", RPC_E_CHANGED_MODE, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SUCCEEDED(c.code), c.succeeded) << c.name;
        EXPECT_EQ(FAILED(c.code), !c.succeeded) << c.name;
    }
}

}  // namespace
