// What this process holds of the system, counted from /proc: its threads and open
// file descriptors.
#pragma once

#include <cstddef>
#include <filesystem>

namespace kelvane::test {

inline std::size_t entries_in(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}

inline std::size_t thread_count() { return entries_in("/proc/self/task"); }
inline std::size_t open_descriptor_count() { return entries_in("/proc/self/fd"); }

}  // namespace kelvane::test
