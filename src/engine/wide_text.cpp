/*
 * Converts text between UTF-16 and UTF-8 one code point at a time: each direction decodes and
 * checks a code point, then hands it to the append helper of the other encoding. Input that does
 * not decode becomes U+FFFD, so neither direction reports an error. No state is kept between
 * calls.
 */
#include "wide_text.h"

#include <cstdint>

namespace kelvane {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Expects a code point that is already checked, since surrogates would be encoded as they come.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void append_wide(WideText& out, char32_t code) {
    if (code < 0x10000) {
        out += static_cast<WCHAR>(code);
    } else {
        // The offset leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which gives
        // D83D and DE00.
        code -= 0x10000;
        out += static_cast<WCHAR>(0xD800 + (code >> 10));
        out += static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
    }
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf8_from_wide(const WCHAR* text) {
    std::string out;
    // A null pointer gives the same result as empty text.
    if (!text) return out;
    for (std::size_t at = 0; text[at]; ++at) {
        char32_t unit = static_cast<std::uint16_t>(text[at]);
        // Reading one unit ahead stays in bounds: the current unit is not the terminator, so the
        // next is at worst the terminator, which is no low surrogate.
        if (is_high_surrogate(unit) && is_low_surrogate(static_cast<std::uint16_t>(text[at + 1]))) {
            char32_t low = static_cast<std::uint16_t>(text[++at]);
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_utf8(out, is_high_surrogate(unit) || is_low_surrogate(unit) ? replacement : unit);
        }
    }
    return out;
}

WideText wide_from_utf8(const std::string& text) {
    WideText out;
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = byte(at);
        // Length 0 marks bytes that cannot lead: continuation bytes, C0 and C1 (overlong only),
        // and F5 upwards.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool valid = length != 0 && at + length <= text.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            valid = (byte(at + i) & 0xC0) == 0x80;
            code = (code << 6) | (byte(at + i) & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are malformed too.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (!valid) {
            append_wide(out, replacement);
            // Only one byte is skipped, so a good character after a broken sequence survives: E2
            // 82 41 gives U+FFFD twice, then "A".
            ++at;
            continue;
        }
        append_wide(out, code);
        at += length;
    }
    return out;
}

}  // namespace kelvane
