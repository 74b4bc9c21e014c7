// Conversion between the UTF-16 text of the platform's interfaces (device ids and
// names) and the UTF-8 the rest of the program uses.
#pragma once

#include <string>

#include "audio_platform.h"

namespace kelvane {

using WideText = std::basic_string<WCHAR>;

// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(const WCHAR* text);
// Malformed UTF-8 bytes become U+FFFD.
WideText wide_from_utf8(const std::string& text);

}  // namespace kelvane
