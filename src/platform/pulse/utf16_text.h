// Text between the server (UTF-8) and the COM-shaped interfaces (UTF-16).
#pragma once

#include <string>

#include "audio_platform.h"

namespace kelvane::platform::pulse {

// `text` as a NUL-terminated UTF-16 string from CoTaskMemAlloc, which the caller frees
// with CoTaskMemFree; nullptr when out of memory. Bytes that are not UTF-8 become
// U+FFFD.
LPWSTR allocate_utf16(const std::string& text);

// The NUL-terminated UTF-16 string `text` in UTF-8; false when it is not UTF-16 (an
// unpaired surrogate). May throw std::bad_alloc.
bool utf8_from_utf16(LPCWSTR text, std::string* utf8);

}  // namespace kelvane::platform::pulse
