/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. The directions treat bad input
 * differently: allocate_utf16 carries on with the replacement that decode_utf8 gives it, while
 * utf8_from_utf16 stops at the first unpaired surrogate and leaves what it had converted so far in
 * the output.
 */
#include "utf16_text.h"

#include <new>

namespace kelvane::platform::pulse {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the code point at `at`, advancing it; malformed, overlong or surrogate
// sequences give U+FFFD and advance by one byte.
char32_t decode_utf8(const std::string& text, std::size_t* at) {
    const auto lead = static_cast<unsigned char>(text[*at]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++*at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // `least` is the smallest code point that needs this length: C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        ++*at;
        return replacement_character;
    }
    // The text ends inside the sequence: a final E2 82 gives two replacements, one for each byte.
    if (*at + length > text.size()) {
        ++*at;
        return replacement_character;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[*at + i]);
        if (!is_continuation(byte)) {
            // Skips the lead byte only, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives U+FFFD and then "A".
            ++*at;
            return replacement_character;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (byte & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++*at;
        return replacement_character;
    }
    *at += length;
    return code;
}

}  // namespace

LPWSTR allocate_utf16(const std::string& text) {
    std::u16string converted;
    try {
        // Enough for the whole result, as no sequence yields more UTF-16 units than it has bytes:
        // four bytes make two units, a malformed byte one.
        converted.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            const char32_t code = decode_utf8(text, &at);
            if (code < 0x10000) {
                converted.push_back(static_cast<char16_t>(code));
            } else {
                // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give D83D and
                // its lower ten DE00.
                converted.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
                converted.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    auto* result = static_cast<LPWSTR>(CoTaskMemAlloc((converted.size() + 1) * sizeof(WCHAR)));
    if (!result) return nullptr;
    converted.copy(result, converted.size());
    result[converted.size()] = 0;
    return result;
}

bool utf8_from_utf16(LPCWSTR text, std::string* utf8) {
    utf8->clear();
    for (LPCWSTR at = text; *at; ++at) {
        char32_t code = *at;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // Reading one unit ahead stays inside the string, since *at is not the terminator; a
            // terminator found here fails the range test.
            const char32_t low = at[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++at;
        }
        if (code < 0x80) {
            utf8->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            utf8->push_back(static_cast<char>(0xC0 | (code >> 6)));
            utf8->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            utf8->push_back(static_cast<char>(0xE0 | (code >> 12)));
            utf8->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            utf8->push_back(static_cast<char>(0xF0 | (code >> 18)));
            utf8->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return true;
}

}  // namespace kelvane::platform::pulse
