#pragma once
// The letters the judge knows, shared by judge.cpp and judge_letters.cpp:
// which languages write each one and where, and how each code page reads
// bytes 80-FF. Internal to the judge.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "encoding/judge.h"

namespace kodrena::encoding::letters {

// Languages a letter is written in: hu cs sk pl, hr (and sl), ro, de,
// others of the Latin script, and the Baltic letters only Mac CE has.
enum : std::uint16_t {
    HU = 1,
    CS = 2,
    SK = 4,
    PL = 8,
    HR = 16,
    RO = 32,
    DE = 64,
    OT = 128,
    BL = 256,
    kAnyLanguage = 0x1FF,
};

enum Class : std::uint8_t {
    lower,
    upper,
    caseless,  // ß
    opening,   // „ ‚
    closing,   // ”
    either,    // “ ‘ « » ‹ ›: opening in one language, closing in another
    apostrophe,
    dash,
    ellipsis,
    nbsp,
    shy,
    symbol,
    junk,  // boxes, blocks, controls, undefined bytes
};

// What a letter is to the letters beside it: a vowel (i apart: Polish
// writes "ią", "się"), among them a, o, u, and y, ý; i; a lip consonant
// (b m p v); one Czech writes ě after (b p v f m d t n).
enum : std::uint8_t { kVowel = 1, kI = 2, kLabial = 4, kBeforeE = 8, kY = 16, kAou = 32 };

struct ByteInfo {
    Class cls = junk;
    std::uint16_t languages = 0;
    bool loneOk = false;  // a word of one letter: Hungarian ő
    bool soft = false;    // ď ť ň ľ: Czech and Slovak never write them before e, i or y
    bool front = false;   // é í ě ý, which they never follow
    std::uint8_t kind = 0;
    // Languages that never write the letter: first in a word, after a vowel,
    // before a vowel, or after a letter not of kind `needs`.
    std::uint16_t notFirst = 0, notAfterVowel = 0, notAfterAou = 0, notBeforeVowel = 0, notBeforeY = 0;
    std::uint8_t needs = 0;
    std::uint16_t needLanguages = 0;
};

struct Tables {
    ByteInfo info[Judge::kPages][128];
    std::uint8_t differs[128];  // bit p: page p reads the byte otherwise than CP1250
};
// Each page's reading of bytes 80-FF, page 0 being CP1250.
extern const Tables kTables;
// What a letter U+00C0-U+017F is, for the two-byte UTF-8 letters mixed content shows.
extern const std::array<ByteInfo, 0xC0> kLatinLetters;
// The code points of bytes 80-FF, per page.
extern const std::array<std::span<const char32_t, 128>, Judge::kPages> kHigh;
// The pages' names as a warning gives them.
extern const std::array<std::string_view, Judge::kPages> kNames;

constexpr bool isAsciiLetter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }

// The kind of an ASCII letter.
constexpr std::uint8_t asciiKind(unsigned char b) {
    switch (b | 0x20) {
        case 'a':
        case 'o':
        case 'u':
            return kVowel | kAou;
        case 'e':
            return kVowel;
        case 'y':
            return kVowel | kY;
        case 'i':
            return kI;
        case 'b':
        case 'm':
        case 'p':
        case 'v':
            return kLabial | kBeforeE;
        case 'f':
        case 'd':
        case 't':
        case 'n':
            return kBeforeE;
        default:
            return 0;
    }
}

// Whether decomposed text of these languages puts the combining mark over
// the letter: acute, grave, circumflex, tilde, macron, breve, dot, diaeresis,
// double acute, comma below, cedilla and ogonek over any; the ring only over
// u and a; the caron only over the letters that take it.
constexpr bool combinesWith(char32_t mark, unsigned char letter) {
    if (!isAsciiLetter(letter)) return false;
    const unsigned char l = letter | 0x20;
    switch (mark) {
        case 0x0300:
        case 0x0301:
        case 0x0302:
        case 0x0303:
        case 0x0304:
        case 0x0306:
        case 0x0307:
        case 0x0308:
        case 0x030B:
        case 0x0326:
        case 0x0327:
        case 0x0328:
            return true;
        case 0x030A:
            return l == 'u' || l == 'a';
        case 0x030C:
            return std::string_view("cdelnrstz").find(static_cast<char>(l)) != std::string_view::npos;
        default:
            return false;
    }
}

}  // namespace kodrena::encoding::letters
