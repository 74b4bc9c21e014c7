#include "process_tree.h"

#include <fstream>
#include <sstream>
#include <string>

namespace kelvane::platform::pulse {

namespace {

// A chain longer than this is a loop read across exits and PID reuse, not a tree.
constexpr int deepest_tree = 4096;

// The parent of `process`, or 0 when it cannot be read. The command name in
// /proc/PID/stat is in parentheses and may hold any character, so the fields are read
// after the last ')': the state, then the parent's PID.
std::uint32_t parent_of(std::uint32_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(line.substr(name_end + 1));
    std::string state;
    std::uint32_t parent = 0;
    if (!(fields >> state >> parent)) return 0;
    return parent;
}

}  // namespace

bool process_is_in_tree(std::uint32_t process, std::uint32_t root) {
    if (root == 0) return false;
    for (int depth = 0; depth < deepest_tree && process != 0; ++depth) {
        if (process == root) return true;
        process = parent_of(process);
    }
    return false;
}

}  // namespace kelvane::platform::pulse
