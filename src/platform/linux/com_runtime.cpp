// The COM runtime substitute: per-thread apartments, task memory, identifiers, and
// the thread services the engine uses.
#include "com_runtime_control.h"

#include "audio_platform.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

const CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
const IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID IID_IAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
const IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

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

void Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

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
