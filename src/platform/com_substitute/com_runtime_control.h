// Controls of the COM runtime substitute that only tests use.
#pragma once

#include "com_api.h"

namespace kelvane::platform {

// Makes the next CoInitializeEx (on any thread) return `result` without joining an
// apartment. Passing S_OK clears a pending failure.
void fail_next_co_initialize(HRESULT result);

// The calling thread's apartment: how many unbalanced successful CoInitializeEx
// calls it has (0 when it belongs to none).
int apartment_depth();

// Blocks from CoTaskMemAlloc not yet given back with CoTaskMemFree, process-wide.
long task_memory_blocks_outstanding();

}  // namespace kelvane::platform
