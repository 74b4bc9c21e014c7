/*
 * Gives the tests three readings of the platform: how deeply the calling thread is joined to COM,
 * how many task memory blocks are outstanding, and a fresh directory nobody else has. On Windows
 * the depth is found by undoing and redoing the thread's joins, and the block count comes from a
 * spy that is registered with the COM allocator on first use and stays for the life of the
 * process. Elsewhere both numbers are read straight from the COM substitute, and mkdtemp makes the
 * directory.
 */
#include "platform_probes.h"

#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <objidl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>
#else
#include <cerrno>
#include <cstdlib>

#include "com_substitute/com_runtime_control.h"
#endif

namespace kelvane::probe {

#if defined(_WIN32)

namespace {

// Asks CoInitializeEx whether the thread is in an apartment, without changing it. When
// it is, `model` receives the concurrency model it belongs to.
bool in_apartment(DWORD& model) {
    // On a thread in an apartment-threaded apartment, the multithreaded candidate gets
    // RPC_E_CHANGED_MODE and is skipped, then the second candidate gets S_FALSE, so the answer is
    // true with that model.
    for (DWORD candidate : {DWORD{COINIT_MULTITHREADED}, DWORD{COINIT_APARTMENTTHREADED}}) {
        HRESULT result = CoInitializeEx(nullptr, candidate);
        if (result == RPC_E_CHANGED_MODE) continue;  // in the other model; nothing joined
        if (result == S_OK || result == S_FALSE) {
            CoUninitialize();  // balances the probe's own call
            model = candidate;
            // S_FALSE means the thread had joined before the probe. S_OK means the probe itself
            // was the first join, which the call above has already undone.
            return result == S_FALSE;
        }
        char text[64];
        std::snprintf(text, sizeof text, "CoInitializeEx answered 0x%08lX", static_cast<unsigned long>(result));
        throw std::runtime_error(text);
    }
    throw std::runtime_error("CoInitializeEx refused both concurrency models");
}

// Counts the blocks that pass through the task allocator while it is registered.
class CountingMallocSpy final : public IMallocSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
        if (!result) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMallocSpy)) {
            *result = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    // A static object for the life of the process: no counting of its own references.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
    void* STDMETHODCALLTYPE PostAlloc(void* block) override {
        // A failed allocation arrives here as null and must not count as a block.
        if (block) blocks_.fetch_add(1);
        return block;
    }
    void* STDMETHODCALLTYPE PreFree(void* block, BOOL spied) override {
        // Blocks allocated before the spy came were never counted.
        if (block && spied) blocks_.fetch_sub(1);
        return block;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** new_request, BOOL) override {
        *new_request = block;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override { return block; }
    void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

    long blocks() const { return blocks_.load(); }

private:
    // Atomic because any thread may allocate or free while blocks() reads the count.
    std::atomic<long> blocks_{0};
};

// The result of the single registration is kept, so after a failure each later call throws again
// instead of reporting a count that nothing updates.
CountingMallocSpy& registered_spy() {
    static CountingMallocSpy spy;
    static const HRESULT registration = CoRegisterMallocSpy(&spy);
    if (FAILED(registration)) throw std::runtime_error("CoRegisterMallocSpy failed");
    return spy;
}

}  // namespace

// For a thread that joined the multithreaded model twice, two rounds each undo one join and record
// its model, the third probe answers false, and the result is 2.
int apartment_depth() {
    std::vector<DWORD> models;
    for (DWORD model = 0; in_apartment(model);) {
        CoUninitialize();
        models.push_back(model);
        if (models.size() > 1000) throw std::runtime_error("the apartment does not end");
    }
    // Puts back every join taken off above, the outermost first, so that the caller's own
    // CoUninitialize calls still balance.
    for (auto model = models.rbegin(); model != models.rend(); ++model) CoInitializeEx(nullptr, *model);
    return static_cast<int>(models.size());
}

long task_memory_blocks_outstanding() { return registered_spy().blocks(); }

std::filesystem::path make_private_directory(const std::filesystem::path& parent, const std::string& prefix) {
    std::mt19937_64 random(std::random_device{}() ^
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Sixteen hexadecimal digits of a 64-bit number and the terminating null.
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        std::filesystem::path candidate = parent / (prefix + suffix);
        std::error_code error;
        // True only if this call made the directory, so two processes cannot both take one name.
        // False without an error means the directory already existed, and another name is tried.
        if (std::filesystem::create_directory(candidate, error)) return candidate;
        if (error) throw std::system_error(error, "cannot create " + candidate.string());
    }
    throw std::runtime_error("no unused directory name in " + parent.string());
}

#else

int apartment_depth() { return kelvane::platform::apartment_depth(); }

long task_memory_blocks_outstanding() { return kelvane::platform::task_memory_blocks_outstanding(); }

std::filesystem::path make_private_directory(const std::filesystem::path& parent, const std::string& prefix) {
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real path.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "cannot create a directory like " + pattern);
    }
    return pattern;
}

#endif

}  // namespace kelvane::probe
