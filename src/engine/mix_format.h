// A device format block as the platform allocates it (CoTaskMemAlloc), owned.
#pragma once

#include <memory>

#include "audio_platform.h"

namespace kelvane {

struct MixFormatDeleter {
    void operator()(WAVEFORMATEX* format) const { CoTaskMemFree(format); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, MixFormatDeleter>;

// A 32-bit float format of `channels` channels at `rate` frames per second; throws
// std::bad_alloc when no memory is left.
MixFormat float_format(WORD channels, DWORD rate);

}  // namespace kelvane
