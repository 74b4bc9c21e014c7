// The module _kelvane_runtime: keeps the memory of Python's frame stacks for the next
// thread state.
//
// A recorder's capture thread is not a Python thread: every call of a sample callable
// runs in a thread state made for that call and deleted after it. CPython gives each
// new thread state a frame stack of its own (16 KiB) from its arena allocator, which
// maps fresh memory from the system (mmap, VirtualAlloc), and gives it back when the
// state is deleted. So every call cost two system calls and the page faults of memory
// never touched before: about a quarter of the CPU of a recording with a callable that
// does nothing. Wrapped around the interpreter's arena allocator, this module keeps a
// few blocks of less than an arena's size when they are freed and hands them out again
// for the same size. The thread states stay fresh: only their memory is reused.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <tuple>

namespace py = pybind11;

namespace {

// obmalloc's arenas are 256 KiB or 1 MiB: blocks below that are frame stacks.
constexpr std::size_t kept_block_limit = 256 * 1024;
// A handful is enough: a capture thread holds one frame stack at a time.
constexpr std::size_t kept_blocks_most = 8;

struct KeptBlock {
    void* address;
    std::size_t size;
};

struct FrameStackMemory {
    // The arena functions run with the GIL held, but a lock of its own keeps the cache
    // sound whatever thread frees a block.
    std::mutex mutex;
    PyObjectArenaAllocator system{};
    KeptBlock kept[kept_blocks_most]{};
    std::size_t kept_count = 0;
    std::uint64_t reused = 0;
    std::uint64_t allocated = 0;  // blocks below the limit taken from the wrapped allocator
    bool installed = false;
};

FrameStackMemory& memory() {
    // Never destroyed: the interpreter may free blocks through the allocator until the
    // process ends.
    static FrameStackMemory* instance = new FrameStackMemory();
    return *instance;
}

void* allocate(void*, std::size_t size) {
    FrameStackMemory& m = memory();
    if (size < kept_block_limit) {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (std::size_t i = m.kept_count; i-- > 0;) {
            if (m.kept[i].size != size) continue;
            void* address = m.kept[i].address;
            m.kept[i] = m.kept[--m.kept_count];
            ++m.reused;
            return address;
        }
        ++m.allocated;
    }
    return m.system.alloc(m.system.ctx, size);
}

void release(void*, void* address, std::size_t size) {
    FrameStackMemory& m = memory();
    if (address && size < kept_block_limit) {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.kept_count < kept_blocks_most) {
            m.kept[m.kept_count++] = {address, size};
            return;
        }
    }
    m.system.free(m.system.ctx, address, size);
}

// Blocks that the interpreter took before the wrapper was installed come back through
// it: they came from the same system allocator, which is where kept blocks go too.
void keep_frame_stack_memory() {
    FrameStackMemory& m = memory();
    if (m.installed) return;
    PyObject_GetArenaAllocator(&m.system);
    PyObjectArenaAllocator wrapper{nullptr, &allocate, &release};
    PyObject_SetArenaAllocator(&wrapper);
    m.installed = true;
}

std::tuple<std::uint64_t, std::uint64_t> frame_stack_memory_counts() {
    FrameStackMemory& m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return {m.reused, m.allocated};
}

}  // namespace

PYBIND11_MODULE(_kelvane_runtime, m) {
    m.doc() = "Reuses the memory of the frame stacks of the thread states made for each callback";
    m.def("keep_frame_stack_memory", &keep_frame_stack_memory,
          "Keep freed frame-stack blocks for the next thread state (installed once; later calls do nothing)");
    m.def("frame_stack_memory_counts", &frame_stack_memory_counts,
          "(blocks handed out again, blocks taken from the system) since keep_frame_stack_memory()");
}
