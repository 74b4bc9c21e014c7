// The forks of this process's line: a native object made before a fork belongs to the
// parent, whose threads the child does not have, and must be left alone in the child.
#pragma once

namespace kelvane {

// How many forks lie between the process that first asked and the calling process:
// 0 there, one more in each child of a fork. An object keeps the value it was made
// with; a different value now means it was inherited.
unsigned fork_generation();

}  // namespace kelvane
