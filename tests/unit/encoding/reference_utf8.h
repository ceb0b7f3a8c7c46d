#pragma once
// A UTF-8 decoder written straight from the definition, slow and plain, for
// checking the fast validators and the decoder's output against. It decodes
// each sequence by its lead byte's bit pattern and then rejects what Unicode
// excludes: overlong forms, surrogates and values above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace kodrena::encoding::testing {

// Calls onCodePoint for each code point in order; false (and no more calls)
// at the first ill-formed or cut-short sequence.
template <class F>
bool referenceDecodeUtf8(std::string_view s, F&& onCodePoint) {
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};  // by continuation count
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        std::size_t more;
        char32_t c;
        if (lead < 0x80) {
            more = 0, c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1, c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, c = lead & 0x07;
        } else {
            return false;  // a continuation byte, or 11111xxx
        }
        if (s.size() - i - 1 < more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3F);
        }
        if (c < kSmallest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        onCodePoint(c);
        i += 1 + more;
    }
    return true;
}

inline bool referenceValidUtf8(std::string_view s) {
    return referenceDecodeUtf8(s, [](char32_t) {});
}

// The UTF-8 form of a code point (no checks: tests only pass sound ones).
inline std::string encodeUtf8(char32_t c) {
    auto b = [](char32_t v) { return static_cast<char>(v); };
    if (c < 0x80) return {b(c)};
    if (c < 0x800) return {b(0xC0 | c >> 6), b(0x80 | (c & 0x3F))};
    if (c < 0x10000) return {b(0xE0 | c >> 12), b(0x80 | (c >> 6 & 0x3F)), b(0x80 | (c & 0x3F))};
    return {b(0xF0 | c >> 18), b(0x80 | (c >> 12 & 0x3F)), b(0x80 | (c >> 6 & 0x3F)), b(0x80 | (c & 0x3F))};
}

// Bytes as "C3 A9", for failure messages.
inline std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace kodrena::encoding::testing
