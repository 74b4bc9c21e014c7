// The 44-byte RIFF/WAVE header of the output file, little-endian on every host.
#pragma once

#include <cstdint>

namespace kelvane {

struct WavHeader {
    std::uint8_t bytes[44];
};

inline void put_le16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The placeholder (is_final false) has both size fields 0; the final header has the
// data size and the RIFF size (data + 36).
WavHeader make_wav_header(std::int32_t channels, std::int32_t sample_rate, std::uint32_t data_bytes, bool is_final);

}  // namespace kelvane
