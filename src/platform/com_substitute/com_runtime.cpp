// The COM runtime substitute: per-thread apartments, task memory, identifiers, and
// the thread services the engine uses.
#include "com_runtime_control.h"

#include "audio_platform.h"
#include "event_driver.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

const CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
const IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID IID_IAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
const IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
const IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
const IID IID_IMMNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
const IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
const IID IID_IAgileObject = {0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
const IID IID_IActivateAudioInterfaceCompletionHandler = {
    0x41D949AB, 0x9862, 0x444A, {0x80, 0xF6, 0xC2, 0x61, 0x33, 0x4D, 0xA5, 0xEB}};
const IID IID_IActivateAudioInterfaceAsyncOperation = {
    0x72A22D78, 0xCDE4, 0x431D, {0xB8, 0xCC, 0x84, 0x3A, 0x71, 0x19, 0x9B, 0x6D}};
const PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

namespace {

struct Apartment {
    int depth = 0;       // successful, not yet balanced CoInitializeEx calls
    DWORD model = 0;     // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED while depth > 0
};

thread_local Apartment this_thread_apartment;

std::atomic<HRESULT> pending_initialize_failure{S_OK};

std::atomic<long> task_memory_blocks{0};

DWORD concurrency_model(DWORD flags) { return flags & COINIT_APARTMENTTHREADED; }

}  // namespace

namespace kelvane::platform {

void fail_next_co_initialize(HRESULT result) { pending_initialize_failure.store(result); }

int apartment_depth() { return this_thread_apartment.depth; }

long task_memory_blocks_outstanding() { return task_memory_blocks.load(); }

}  // namespace kelvane::platform

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    HRESULT injected = pending_initialize_failure.exchange(S_OK);
    if (injected != S_OK) return injected;

    Apartment& apartment = this_thread_apartment;
    DWORD model = concurrency_model(dwCoInit);
    if (apartment.depth == 0) {
        apartment.model = model;
        apartment.depth = 1;
        return S_OK;
    }
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.depth;
    return S_FALSE;
}

void CoUninitialize() {
    Apartment& apartment = this_thread_apartment;
    if (apartment.depth > 0) --apartment.depth;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    return kelvane::platform::create_instance(rclsid, pUnkOuter, dwClsContext, riid, ppv);
}

LPVOID CoTaskMemAlloc(std::size_t cb) {
    LPVOID block = std::malloc(cb ? cb : 1);
    if (block) task_memory_blocks.fetch_add(1);
    return block;
}

void CoTaskMemFree(LPVOID pv) {
    if (!pv) return;
    task_memory_blocks.fetch_sub(1);
    std::free(pv);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (!value) return E_POINTER;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    PropVariantInit(value);
    return S_OK;
}

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

namespace {

// An auto-reset event. A driven event's signal is set on the thread that drives it
// (inside the work the driver does) or by SetEvent from any thread, which then wakes
// the driver; a plain event's waiter sleeps on the condition variable.
struct Event {
    std::mutex mutex;
    std::condition_variable signalled_changed;
    std::atomic<bool> signalled{false};
    std::shared_ptr<kelvane::platform::EventDriver> driver;  // guarded by mutex
};

}  // namespace

BOOL kelvane::platform::bind_event_driver(HANDLE event, std::shared_ptr<EventDriver> driver) {
    if (!event) return FALSE;
    auto* bound = static_cast<Event*>(event);
    std::lock_guard<std::mutex> lock(bound->mutex);
    bound->driver = std::move(driver);
    return TRUE;
}

HANDLE CreateEventW(LPVOID, BOOL, BOOL bInitialState, LPCWSTR) {
    Event* event = new (std::nothrow) Event();
    if (event) event->signalled.store(bInitialState != FALSE);
    return event;
}

BOOL SetEvent(HANDLE hEvent) {
    if (!hEvent) return FALSE;
    auto* event = static_cast<Event*>(hEvent);
    std::shared_ptr<kelvane::platform::EventDriver> driver;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->signalled.store(true);
        driver = event->driver;
    }
    event->signalled_changed.notify_all();
    if (driver) driver->wake();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (!hHandle) return WAIT_FAILED;
    auto* event = static_cast<Event*>(hHandle);
    using Clock = std::chrono::steady_clock;
    // INFINITE is a deadline far enough away never to come, without overflowing.
    const Clock::time_point deadline =
        Clock::now() + (dwMilliseconds == INFINITE ? std::chrono::hours(24 * 365)
                                                   : std::chrono::milliseconds(dwMilliseconds));
    std::shared_ptr<kelvane::platform::EventDriver> driver;
    {
        std::unique_lock<std::mutex> lock(event->mutex);
        driver = event->driver;
        if (!driver) {
            event->signalled_changed.wait_until(lock, deadline, [event] { return event->signalled.load(); });
        }
    }
    if (driver && !event->signalled.load()) {
        driver->drive_until([event] { return event->signalled.load(); }, deadline);
    }
    return event->signalled.exchange(false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE hObject) {
    if (!hObject) return FALSE;
    delete static_cast<Event*>(hObject);
    return TRUE;
}

namespace {
// The pseudo handle that always means "the calling thread", as on Windows.
HANDLE const current_thread_pseudo_handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}  // namespace

HANDLE GetCurrentThread() { return current_thread_pseudo_handle; }

// Priorities map to the calling thread's nice value: time-critical is the lowest nice
// value that audio daemons commonly use. Without the privilege to lower it the call
// fails and the thread keeps its priority, as with a refused request on Windows.
BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (hThread != current_thread_pseudo_handle) return FALSE;
    int nice_value = 0;
    if (nPriority >= THREAD_PRIORITY_TIME_CRITICAL) {
        nice_value = -11;
    } else {
        nice_value = -2 * nPriority;  // the Windows levels -2..2 become nice 4..-4
    }
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0 ? TRUE : FALSE;
}
