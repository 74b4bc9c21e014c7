// What the engine tests observe of the platform besides the audio interfaces: the
// calling thread's COM apartment, the task memory blocks not yet freed, and private
// directories for output files. With the Linux COM substitute they read its test
// controls; on Windows they observe the real COM runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio_platform.h"

#if defined(_WIN32)
// The substitute's helper for writing a result code from its bits, for the tests that
// build on Windows too.
constexpr HRESULT hresult_from_bits(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
#endif

namespace kelvane::probe {

// How many successful CoInitializeEx calls the calling thread has not yet balanced
// (0 when it belongs to no apartment). On Windows this is counted by leaving the
// apartment one level at a time and joining it again with the same model, so it
// must not be called while the thread holds apartment-bound objects.
int apartment_depth();

// Task memory blocks (CoTaskMemAlloc) not yet given back with CoTaskMemFree,
// process-wide. On Windows only blocks allocated after the first call are counted.
long task_memory_blocks_outstanding();

// Creates a new, uniquely named directory inside `parent` whose name starts with
// `prefix`, and returns its path.
std::filesystem::path make_private_directory(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace kelvane::probe
