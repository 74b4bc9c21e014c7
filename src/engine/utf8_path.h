// A file's path from its UTF-8 name. On Windows a narrow path would be read in the
// process's ANSI code page, so the name is taken as UTF-8 there explicitly.
#pragma once

#include <filesystem>
#include <string>

namespace kelvane {

inline std::filesystem::path path_from_utf8(const std::string& utf8) {
#ifdef _WIN32
    return std::filesystem::u8path(utf8);
#else
    return std::filesystem::path(utf8);
#endif
}

}  // namespace kelvane
