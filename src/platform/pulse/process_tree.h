// Whether a process belongs to the tree of another: the process itself or one of its
// descendants, by the parent links the kernel shows in /proc.
#pragma once

#include <cstdint>

namespace kelvane::platform::pulse {

// True when `process` is `root` or descends from it. A process that has gone, or whose
// parent chain cannot be read, is in no tree but its own.
bool process_is_in_tree(std::uint32_t process, std::uint32_t root);

}  // namespace kelvane::platform::pulse
