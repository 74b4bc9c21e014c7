/*
 * Fills a 32-bit float format in memory from CoTaskMemAlloc, matching the CoTaskMemFree of its
 * owner's deleter.
 */
#include "mix_format.h"

#include <new>

namespace kelvane {

MixFormat float_format(WORD channels, DWORD rate) {
    MixFormat format(static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX))));
    if (!format) throw std::bad_alloc();
    format->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format->nChannels = channels;
    format->nSamplesPerSec = rate;
    format->wBitsPerSample = 32;
    // Bytes per frame: two channels give 8, and at 48000 frames per second 384000 bytes per second
    // below.
    format->nBlockAlign = static_cast<WORD>(channels * 4);
    format->nAvgBytesPerSec = rate * format->nBlockAlign;
    format->cbSize = 0;
    return format;
}

}  // namespace kelvane
