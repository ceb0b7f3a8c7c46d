// validUTF8, scanText, detectEncoding and String; every validator
// implementation the CPU can run, and its NUL-seeking scan, is held to a
// reference decoder written from the definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "reference_utf8.h"

namespace kodrena::encoding {
namespace {

using namespace std::string_view_literals;
using testing::encodeUtf8;
using testing::hex;
using testing::referenceValidUtf8;

// Adapts a string_view to the validators' pointer-and-length interface by reading the same bytes
// as unsigned char, so the tests below can pass literals and std::string directly.
bool validate(const detail::Utf8Validator& v, std::string_view s) {
    return v.validate(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// One table row. The bytes are a string_view built from an sv literal, so embedded NULs count
// toward the length ("\x00\x00\x00"sv is three bytes). valid is the verdict every validator and
// the reference must give.
struct Utf8Case {
    const char* name;
    std::string_view bytes;
    bool valid;
};

// Shared by the validator, scan, scanner and detectEncoding tests below. Each row's verdict is
// first checked against the reference decoder in CaseTable, so a wrong row shows up as a reference
// disagreement rather than a validator failure.
const Utf8Case kUtf8Cases[] = {
    // Sizes and ASCII
    {"empty input", ""sv, true},
    {"NUL bytes", "\x00\x00\x00"sv, true},
    {"DEL", "\x7F"sv, true},
    {"plain ASCII", "program Szamla;\r\n"sv, true},
    // Smallest and largest of each length
    {"U+0080, first two-byte", "\xC2\x80"sv, true},
    {"U+07FF, last two-byte", "\xDF\xBF"sv, true},
    {"U+0800, first three-byte", "\xE0\xA0\x80"sv, true},
    {"U+FFFF, noncharacter", "\xEF\xBF\xBF"sv, true},
    {"U+10000, first four-byte", "\xF0\x90\x80\x80"sv, true},
    {"U+10FFFF, last code point", "\xF4\x8F\xBF\xBF"sv, true},
    {"U+1F600", "\xF0\x9F\x98\x80"sv, true},
    {"U+D7FF, below the surrogates", "\xED\x9F\xBF"sv, true},
    {"U+E000, private use after the surrogates", "\xEE\x80\x80"sv, true},
    {"U+FDD0, noncharacter", "\xEF\xB7\x90"sv, true},
    {"U+FEFE", "\xEF\xBB\xBE"sv, true},
    {"U+F0000, plane 15 private use", "\xF3\xB0\x80\x80"sv, true},
    {"Hungarian text",
     "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p"sv, true},
    // Lonely bytes that never begin a sequence
    {"lonely continuation 80", "\x80"sv, false},
    {"lonely continuation BF after ASCII", "a\xBF"sv, false},
    {"continuation after a complete sequence", "\xC2\x80\x80"sv, false},
    {"C0 is always overlong", "\xC0\x80"sv, false},
    {"C1 is always overlong", "\xC1\xBF"sv, false},
    {"F5 never begins a sequence", "\xF5\x80\x80\x80"sv, false},
    {"F8, five-byte form", "\xF8\x88\x80\x80\x80"sv, false},
    {"FE", "\xFE"sv, false},
    {"FF", "\xFF"sv, false},
    {"UTF-16 byte order mark", "\xFF\xFE\x41\x00"sv, false},
    // Overlong forms
    {"E0 9F BF, overlong U+07FF", "\xE0\x9F\xBF"sv, false},
    {"E0 80 80, overlong U+0000", "\xE0\x80\x80"sv, false},
    {"F0 8F BF BF, overlong U+FFFF", "\xF0\x8F\xBF\xBF"sv, false},
    {"F0 80 80 80, overlong U+0000", "\xF0\x80\x80\x80"sv, false},
    // Surrogates and beyond U+10FFFF
    {"ED A0 80, U+D800", "\xED\xA0\x80"sv, false},
    {"ED BF BF, U+DFFF", "\xED\xBF\xBF"sv, false},
    {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80"sv, false},
    {"F4 90 80 80, U+110000", "\xF4\x90\x80\x80"sv, false},
    {"F4 BF BF BF", "\xF4\xBF\xBF\xBF"sv, false},
    // Sequences cut short, at the end or by the next byte
    {"E9 alone, a code page 1250 byte", "\xE9"sv, false},
    {"C2 at the end", "\xC2"sv, false},
    {"EF BB, partial byte order mark", "\xEF\xBB"sv, false},
    {"three-byte cut at the end after ASCII", "\x41\xE2\x82"sv, false},
    {"four-byte cut after three", "\xF0\x9F\x98"sv, false},
    {"lead then ASCII", "\xC3\x41"sv, false},
    {"three-byte lead, then ASCII second", "\xE2\x28\xA1"sv, false},
    {"three-byte lead, then ASCII third", "\xE2\x82\x28"sv, false},
    {"four-byte lead, then ASCII fourth", "\xF0\x9F\x98\x28"sv, false},
    {"lead then lead", "\xC3\xC3\xA9"sv, false},
};

// ASSERT on the reference stops the test before a wrong table row can be blamed on validUTF8 or on
// any unit from utf8Validators; the validator checks use EXPECT so every failing unit is reported
// for a case.
TEST(ValidUTF8, CaseTable) {
    for (const auto& c : kUtf8Cases) {
        ASSERT_EQ(referenceValidUtf8(c.bytes), c.valid) << "reference disagrees: " << c.name;
        EXPECT_EQ(validUTF8(c.bytes), c.valid) << c.name << " [" << hex(c.bytes) << "]";
        for (const auto& v : detail::utf8Validators()) {
            EXPECT_EQ(validate(v, c.bytes), c.valid)
                << v.name << ": " << c.name << " [" << hex(c.bytes) << "]";
        }
    }
}

// Each case again inside longer text, at every offset through the first
// 64-byte chunk and into the second, so it lies in or across every block.
TEST(ValidUTF8, CaseTableAtEveryOffset) {
    // Two fillers put each case after one-byte ASCII context and after two-byte C3 A9 context, and
    // also pad after it.
    for (const std::string_view filler : {"a"sv, "\xC3\xA9"sv}) {
        for (const auto& c : kUtf8Cases) {
            // Offsets 0 to 139 reach past 128, so the case is placed in each of the first two
            // 64-byte chunks, across both boundaries and a little into the third.
            for (std::size_t offset = 0; offset < 140; ++offset) {
                std::string text;
                // With the two-byte filler an odd offset gets one 'a' first, so whole fillers end
                // exactly at the offset and none is split: offset 5 gives 'a', C3 A9, C3 A9, then
                // the case at byte 5.
                if (offset % filler.size() != 0) text += 'a';
                while (text.size() < offset) text += filler;
                // Padding to 200 bytes means no case sits at the end, yet the verdict is
                // unchanged: neither 'a' nor C3 is a continuation byte, so a cut-short case stays
                // ill-formed and a well-formed one stays well-formed.
                text += c.bytes;
                while (text.size() < 200) text += filler;
                // ASSERT rather than EXPECT: one broken unit would otherwise report thousands of
                // failures across the offsets.
                for (const auto& v : detail::utf8Validators()) {
                    ASSERT_EQ(validate(v, text), c.valid)
                        << v.name << ": " << c.name << " at " << offset << " after \"" << hex(filler) << "\"";
                }
            }
        }
    }
}

// Exhaustive over all 256 one-byte, 65,536 two-byte and 16,777,216 three-byte inputs for each
// validator, with the reference as the oracle.
TEST(ValidUTF8, EveryShortSequenceAgreesWithReference) {
    for (const auto& v : detail::utf8Validators()) {
        // One buffer is reused for each length; assign resizes it and the loops overwrite every
        // byte before each check.
        std::string s(1, '\0');
        for (int a = 0; a < 256; ++a) {
            s[0] = static_cast<char>(a);
            ASSERT_EQ(validate(v, s), referenceValidUtf8(s)) << v.name << " [" << hex(s) << "]";
        }
        s.assign(2, '\0');
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                s[0] = static_cast<char>(a), s[1] = static_cast<char>(b);
                ASSERT_EQ(validate(v, s), referenceValidUtf8(s)) << v.name << " [" << hex(s) << "]";
            }
        }
        // Alone, and across the 64-byte chunk boundary (so across 16 and 32 too).
        std::string straddling(128, 'x');
        // The three-byte loop also checks each input embedded at bytes 62 to 64 of an ASCII
        // buffer.
        s.assign(3, '\0');
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                for (int c = 0; c < 256; ++c) {
                    s[0] = static_cast<char>(a), s[1] = static_cast<char>(b), s[2] = static_cast<char>(c);
                    const bool expected = referenceValidUtf8(s);
                    ASSERT_EQ(validate(v, s), expected) << v.name << " [" << hex(s) << "]";
                    // Replacing 3 bytes with 3 keeps the buffer at 128 bytes and places the
                    // sequence across the boundary between bytes 63 and 64. The 'x' bytes around
                    // it are ASCII, so the expected verdict is the same as for s alone.
                    straddling.replace(62, 3, s);
                    ASSERT_EQ(validate(v, straddling), expected) << v.name << " at 62: [" << hex(s) << "]";
                }
            }
        }
    }
}

// For every lead and second byte, 16 by 16 edge pairs plus 16 random pairs fill the last two
// bytes, which is 272 inputs per (a, b) pair.
TEST(ValidUTF8, FourByteSequencesAgreeWithReference) {
    // Every lead and second byte, with the values around each range limit,
    // and random bytes, in the last two places.
    const std::vector<int> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xF0, 0xF4, 0xFF};
    // A fixed seed makes the random third and fourth bytes the same on every run, so a failure can
    // be reproduced.
    std::mt19937 rng(4);
    // Declared once, outside the validator loop. Each replace rewrites all of bytes 61 to 64, so
    // nothing from an earlier input is left over.
    std::string s(4, '\0'), straddling(128, 'x');
    for (const auto& v : detail::utf8Validators()) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                // For k below 256, k / 16 picks the third byte and k % 16 the fourth: k = 17 gives
                // 41 41, and k = 255 gives FF FF. The last 16 values of k draw random bytes
                // instead.
                for (std::size_t k = 0; k < edges.size() * edges.size() + 16; ++k) {
                    const bool edge = k < edges.size() * edges.size();
                    const int c = edge ? edges[k / edges.size()] : static_cast<int>(rng() % 256);
                    const int d = edge ? edges[k % edges.size()] : static_cast<int>(rng() % 256);
                    s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                         static_cast<char>(d)};
                    const bool expected = referenceValidUtf8(s);
                    ASSERT_EQ(validate(v, s), expected) << v.name << " [" << hex(s) << "]";
                    // Only leads F0 and above are also placed at bytes 61 to 64, across the 63/64
                    // boundary. These are the four-byte leads and the bytes that never begin a
                    // sequence.
                    if (a >= 0xF0) {
                        straddling.replace(61, 4, s);
                        ASSERT_EQ(validate(v, straddling), expected)
                            << v.name << " at 61: [" << hex(s) << "]";
                    }
                }
            }
        }
    }
}

// Well-formed text with every length of sequence, a few hundred bytes.
std::string randomText(std::mt19937& rng, std::size_t size) {
    // The loop stops once the size is reached, so the text can run up to three bytes past it;
    // callers use text.size(), not the size they asked for.
    std::string text;
    while (text.size() < size) {
        // Half the code points are ASCII (kinds 0 to 7), a quarter two-byte (8 to 11), 3/16
        // three-byte (12 to 14) and 1/16 four-byte (15).
        const unsigned kind = rng() % 16;
        char32_t c;
        if (kind < 8) {
            c = rng() % 0x80;
        } else if (kind < 12) {
            c = 0x80 + rng() % (0x800 - 0x80);
        } else if (kind < 15) {
            // Redraws any value in D800 to DFFF, since the reference rejects surrogates and the
            // text must be well-formed.
            do c = 0x800 + rng() % (0x10000 - 0x800);
            while (c >= 0xD800 && c <= 0xDFFF);
        } else {
            // The range 0x10000 to 0x10FFFF covers every four-byte code point up to the last one.
            c = 0x10000 + rng() % (0x110000 - 0x10000);
        }
        text += encodeUtf8(c);
    }
    return text;
}

// The replacement bytes sit at the edges of each class: ASCII, the continuation ranges,
// overlong-only leads C0 and C2, the leads E0, ED and F0 whose second byte is restricted, F4, and
// F5 and FF, which never occur.
TEST(ValidUTF8, CorruptedTextAgreesWithReference) {
    const unsigned char bad[] = {0x00, 0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        // The requested size is 100 to 299 bytes per round, and the seed is fixed at 7.
        const std::string text = randomText(rng, 100 + rng() % 200);
        // Checks that the generator produced well-formed text before any validator is judged on
        // it.
        ASSERT_TRUE(referenceValidUtf8(text));
        for (const auto& v : detail::utf8Validators()) {
            ASSERT_TRUE(validate(v, text)) << v.name << " round " << round;
            // Cut at every length: whether the end splits a sequence.
            for (std::size_t n = 0; n <= text.size(); ++n) {
                // n runs from 0 to the full length, so the empty input, every cut inside a
                // sequence and the whole text are all checked.
                const std::string_view cut(text.data(), n);
                ASSERT_EQ(validate(v, cut), referenceValidUtf8(cut))
                    << v.name << " round " << round << " cut at " << n;
            }
            // One byte changed, at every offset: the last byte of each block included.
            for (std::size_t i = 0; i < text.size(); ++i) {
                for (unsigned char b : bad) {
                    // Each change starts from a fresh copy, so at most one byte differs from the
                    // generated text.
                    std::string changed = text;
                    changed[i] = static_cast<char>(b);
                    ASSERT_EQ(validate(v, changed), referenceValidUtf8(changed))
                        << v.name << " round " << round << ": " << hex(std::string(1, b)) << " at " << i;
                }
            }
        }
    }
}

// The SIMD validators stop early at an error; a clean long input must be
// read to the end, and an error far in must still be found.
TEST(ValidUTF8, LongInputs) {
    // About 100 kB of mixed text is far beyond any block size, so a validator that stops early on
    // clean input would not have read all of it.
    std::mt19937 rng(11);
    std::string text = randomText(rng, 100000);
    for (const auto& v : detail::utf8Validators()) {
        ASSERT_TRUE(validate(v, text)) << v.name;
        // FF never occurs in UTF-8, so either replacement must fail. text.size() - 1 puts the
        // error in the very last byte.
        for (std::size_t at : {std::size_t{70000}, text.size() - 1}) {
            std::string changed = text;
            changed[at] = '\xFF';
            EXPECT_FALSE(validate(v, changed)) << v.name << " FF at " << at;
        }
        // A three-byte sequence cut short only at the end of a long ASCII run; a unit has to carry
        // its pending state to the end to reject it.
        std::string ascii(100000, 'a');
        ascii += "\xE2\x82";
        EXPECT_FALSE(validate(v, ascii)) << v.name << ": cut short after 100000 ASCII bytes";
    }
}

// The list must match in both content and order: scalar and sse2 always, then ssse3, avx2 and
// avx512bw as the CPU reports them through the compiler's __builtin_cpu_supports.
TEST(ValidUTF8, EveryUnitTheCpuHasIsTested) {
    std::vector<std::string_view> names;
    for (const auto& v : detail::utf8Validators()) names.push_back(v.name);
    std::vector<std::string_view> expected = {"scalar", "sse2"};
    // __builtin_cpu_init must run before __builtin_cpu_supports can be queried.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) expected.push_back("ssse3");
    if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
    // avx512bw is expected only when avx2, avx512f and avx512bw are all present.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw")) {
        expected.push_back("avx512bw");
    }
    EXPECT_EQ(names, expected);
}

// What a scan must find: a NUL anywhere, and whether the bytes before the
// first one (all of them when there is none) are well-formed.
detail::Utf8Scan referenceScan(std::string_view s) {
    // When there is no NUL, find returns npos and substr(0, npos) yields the whole input, so the
    // verdict then covers every byte.
    const std::size_t nul = s.find('\0');
    // The braces hold the reference verdict on the bytes before the first NUL, then whether any
    // NUL was found.
    return {referenceValidUtf8(s.substr(0, nul)), nul != std::string_view::npos};
}

::testing::AssertionResult scansAsReference(const detail::Utf8Validator& v, std::string_view s) {
    const detail::Utf8Scan expected = referenceScan(s);
    const detail::Utf8Scan got = v.scan(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    if (got.wellFormed == expected.wellFormed && got.holdsNul == expected.holdsNul) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << v.name << ": wellFormed " << got.wellFormed << " holdsNul "
                                         << got.holdsNul << ", expected " << expected.wellFormed << " "
                                         << expected.holdsNul;
}

TEST(ScanUtf8, CaseTableWithoutAndWithNul) {
    for (const auto& c : kUtf8Cases) {
        for (const auto& v : detail::utf8Validators()) {
            EXPECT_TRUE(scansAsReference(v, c.bytes)) << c.name;
            // A NUL right after the case: the verdict on it stands.
            const std::string nulAfter = std::string(c.bytes) + '\0' + "\xFF";
            EXPECT_TRUE(scansAsReference(v, nulAfter)) << c.name << ", then NUL";
        }
    }
}

// A NUL at every place through the first groups (256 bytes each in the
// table validators), in ASCII and in two-byte text, with an ill-formed byte
// before it, after it, or none, and a sequence the NUL cuts short.
TEST(ScanUtf8, NulAtEveryOffset) {
    // badAt is the bad bytes' offset from the NUL; an entry with empty bad changes nothing else.
    struct Around {
        const char* name;
        std::ptrdiff_t badAt;  // relative to the NUL; 0: no bad byte
        std::string_view bad;
    };
    // Negative offsets put the bad bytes before the NUL, where they spoil the verdict. Positive
    // offsets put them after it, where they must be ignored.
    const Around arounds[] = {
        {"alone", 0, ""sv},
        {"after an invalid byte", -7, "\xFF"sv},
        {"right after a lead byte", -1, "\xC3"sv},
        {"after two bytes of three", -2, "\xE2\x82"sv},
        {"before an invalid byte", 5, "\xFF"sv},
        {"before a cut sequence far on", 300, "\xE2\x82"sv},
    };
    // The 1400-byte base leaves room for the furthest bad bytes: 1023 + 300 + 2 stays under 1400.
    for (const std::string_view filler : {"a"sv, "\xC3\xA9"sv}) {
        std::string base;
        while (base.size() < 1400) base += filler;
        for (std::size_t at = 0; at < 1024; ++at) {
            for (const auto& a : arounds) {
                std::string text = base;
                // In the two-byte filler a NUL at an odd offset replaces an A9 and leaves its C3
                // cut short before it, so the prefix is ill-formed. At an even offset the NUL
                // replaces the C3 and the stray A9 after it is not looked at.
                text[at] = '\0';
                const std::ptrdiff_t badAt = static_cast<std::ptrdiff_t>(at) + a.badAt;
                // Bad bytes that would land before the start are skipped, e.g. NUL at 3 with badAt
                // -7. The replacement has the same length, so the text stays 1400 bytes.
                if (!a.bad.empty() && badAt >= 0) text.replace(static_cast<std::size_t>(badAt), a.bad.size(), a.bad);
                for (const auto& v : detail::utf8Validators()) {
                    ASSERT_TRUE(scansAsReference(v, text))
                        << "NUL at " << at << " " << a.name << " in \"" << hex(filler) << "\" text";
                    // Cut just after the NUL, so it is the last byte.
                    ASSERT_TRUE(scansAsReference(v, std::string_view(text).substr(0, at + 1)))
                        << "NUL last, at " << at << " " << a.name;
                }
            }
        }
    }
}

// An ill-formed byte early and the NUL far later, beyond many groups: the
// rest must still be searched, and a NUL in the very last byte found.
TEST(ScanUtf8, NulFarAfterAnInvalidByte) {
    // Seed 13, with about 20 kB of text, gives many groups between the bad byte and the later NUL
    // positions.
    std::mt19937 rng(13);
    const std::string text = randomText(rng, 20000);
    for (const std::size_t badAt : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
        // The NUL goes right after the FF, at 9000, or in the last byte. With badAt 5000 and NUL
        // at 9000 the FF lies before the NUL, so the prefix is ill-formed and holdsNul is still
        // true.
        for (const std::size_t nulAt : {badAt + 1, std::size_t{9000}, text.size() - 1}) {
            std::string changed = text;
            // FF never occurs in UTF-8, so the text is ill-formed from badAt on.
            changed[badAt] = '\xFF';
            changed[nulAt] = '\0';
            for (const auto& v : detail::utf8Validators()) {
                EXPECT_TRUE(scansAsReference(v, changed)) << "FF at " << badAt << ", NUL at " << nulAt;
            }
            // 'a' replaces the NUL rather than the original byte. Any sequence broken there just
            // adds to the FF's fault, and the result is still judged against the reference.
            changed[nulAt] = 'a';
            for (const auto& v : detail::utf8Validators()) {
                EXPECT_TRUE(scansAsReference(v, changed)) << "FF at " << badAt << ", no NUL";
            }
        }
    }
}

TEST(ScanUtf8, CorruptedTextWithNulsAgreesWithReference) {
    // 0x00 in the list inserts NULs along with ill-formed bytes.
    const unsigned char bad[] = {0x00, 0x80, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
    std::mt19937 rng(17);
    for (int round = 0; round < 40; ++round) {
        std::string text = randomText(rng, 200 + rng() % 900);
        // Zero to three random bytes are overwritten, and positions may repeat.
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            text[rng() % text.size()] = static_cast<char>(bad[rng() % std::size(bad)]);
        }
        for (const auto& v : detail::utf8Validators()) {
            // Starting one or two bytes in shifts every sequence against the block boundaries and
            // may begin the input on a continuation byte.
            for (std::size_t from = 0; from < 3; ++from) {
                ASSERT_TRUE(scansAsReference(v, std::string_view(text).substr(from)))
                    << "round " << round << " from " << from << " [" << hex(text) << "]";
            }
        }
    }
}

// scanText reports an encoding and holdsNul. These cases show that only bytes before the first NUL
// decide the encoding, that a NUL after ill-formed bytes is still found, and that once the mark is
// seen neither later bytes nor NULs are reported.
TEST(ScanText, ClassAndNul) {
    const std::string longAscii(5000, 'a');
    const std::string nulLate = longAscii + '\0';
    // E9 first makes the content ANSI, and the NUL 5001 bytes later must still be found.
    const std::string badThenNul = "\xE9" + longAscii + '\0';
    // The NUL comes second, so the 3000 E9 bytes after it are not judged and the result stays
    // UTF8.
    const std::string nulThenBad = std::string("a\0", 2) + std::string(3000, '\xE9');
    // The string_views point into the local strings declared above, which outlive this array.
    const struct {
        const char* name;
        std::string_view content;
        Encoding encoding;
        bool holdsNul;
    } cases[] = {
        {"empty", ""sv, Encoding::UTF8, false},
        {"NUL alone", "\0"sv, Encoding::UTF8, true},
        {"NUL bytes", "\x00\x00\x00"sv, Encoding::UTF8, true},
        {"long ASCII", longAscii, Encoding::UTF8, false},
        {"NUL after long ASCII", nulLate, Encoding::UTF8, true},
        {"code page byte, NUL far later", badThenNul, Encoding::ANSI, true},
        {"NUL, then what is not UTF-8: not looked at", nulThenBad, Encoding::UTF8, true},
        {"code page 1250 text", "\xC1rv\xEDzt\xFBr\xF5"sv, Encoding::ANSI, false},
        {"sequence cut short by the NUL", "\xC3\0\xA9"sv, Encoding::ANSI, true},
        {"the mark, then NULs: not looked at", "\xEF\xBB\xBF\0\0"sv, Encoding::UTF8BOM, false},
        {"the mark, then ill-formed bytes and a NUL", "\xEF\xBB\xBF\xE9\0"sv, Encoding::UTF8BOM, false},
        {"NUL before the mark's bytes", "\0\xEF\xBB\xBF"sv, Encoding::UTF8, true},
        {"part of the mark, then NUL", "\xEF\xBB\0"sv, Encoding::ANSI, true},
    };
    for (const auto& c : cases) {
        // Encodings are compared through String, so a failure prints display names.
        const TextScan got = scanText(c.content);
        EXPECT_EQ(String(got.encoding), String(c.encoding)) << c.name;
        EXPECT_EQ(got.holdsNul, c.holdsNul) << c.name;
    }
}

// Of content that is not UTF-8 the scan also counts what its conversion
// measures: the count must be the whole content's, what is well-formed
// before the first code page byte included, wherever that byte falls. The
// scanner that measures counts the same with the content fed in parts.
TEST(ScanText, CountsTheConversionOfAnsiContent) {
    // 200 << 10 is 204,800 bytes.
    constexpr std::size_t size = std::size_t{200} << 10;
    const struct {
        const char* name;
        std::size_t size;
        // Each pair is an offset and the bytes written there. The replace has the same length, so
        // the size is fixed: the 13 bytes of "short text" overwrite the first 13 of 20 'a' bytes.
        std::vector<std::pair<std::size_t, std::string_view>> at;
    } cases[] = {
        {"short text", 20, {{0, "\xC1rv\xEDzt\xFBr\xF5 \x80 \x84"sv}}},
        {"a code page byte first, more later", size, {{7, "\x80"sv}, {size / 2, "\xE9\x9A"sv}}},
        {"letters first, a code page byte later",
         size,
         {{1000, "\xC5\x91"sv}, {size / 2 - 2, "\xE2\x82\xAC"sv}, {size / 2 + 5, "\x96"sv}}},
        {"letters first, the only code page byte last", size, {{5, "\xC3\xA9"sv}, {size - 1, "\x80"sv}}},
        {"a code page byte first, letters later", size, {{3, "\x8A"sv}, {size - 9, "\xC3\xA9"sv}}},
    };
    for (const auto& c : cases) {
        std::string text(c.size, 'a');
        for (const auto& [at, bytes] : c.at) text.replace(at, bytes.size(), bytes);
        const TextScan got = scanText(text);
        ASSERT_EQ(String(got.encoding), "ANSI") << c.name;
        ASSERT_FALSE(got.holdsNul) << c.name;
        // decodedSize is checked against two separate measures, the measuring function and the
        // length of an actual conversion.
        EXPECT_EQ(got.decodedSize, decodedSizeCP1250(text)) << c.name;
        EXPECT_EQ(got.decodedSize, decodeCP1250(text).size()) << c.name;
        TextScanner scanner(true);
        // 65,537 is not a power of two, so the cuts fall off block boundaries: 204,800 bytes give
        // parts at 0, 65537, 131074 and 196611, the last 8,189 bytes long.
        constexpr std::size_t part = 65537;
        for (std::size_t at = 0; at < text.size(); at += part) {
            // The second argument is true only for the part that reaches the end of the text.
            scanner.feed(std::string_view(text).substr(at, part), at + part >= text.size());
        }
        EXPECT_EQ(scanner.result().decodedSize, got.decodedSize) << c.name << ", in parts";
    }
}

// Given a part at a time, cut anywhere, the scanner says what scanText says
// of the whole, the conversion's measure of ANSI content included.
TEST(TextScanner, AgreesWithScanTextWhereverTheContentIsCut) {
    // The case-table bytes, then 300 random concatenations of pieces.
    std::vector<std::string> texts;
    for (const auto& c : kUtf8Cases) texts.emplace_back(c.bytes);
    std::mt19937 gen(1250);
    // The first four pieces are well-formed: ASCII, two-, three- and four-byte. The rest are the
    // lone E9, a lone 80, "\0" and a cut-short F0 9F.
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x80\x9E", "\xF0\x9F\x98\x80", "\xE9", "\x80", "\0", "\xF0\x9F"};
    for (int i = 0; i < 300; ++i) {
        std::string t;
        // Zero to eleven pieces per text. When i % 3 is 0, pieces come from all eight; otherwise
        // only from the first four, so two thirds of the random texts are well-formed.
        for (int n = static_cast<int>(gen() % 12); n > 0; --n) t += pieces[gen() % (i % 3 == 0 ? 8 : 4)];
        texts.push_back(t);
    }
    for (const std::string& text : texts) {
        if (text.starts_with("\xEF\xBB\xBF")) continue;  // the mark is the caller's
        const TextScan whole = scanText(text);
        // Two parts at every cut, then parts of one to five bytes.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            TextScanner scanner(true);
            scanner.feed(std::string_view(text).substr(0, cut));
            scanner.feed(std::string_view(text).substr(cut), true);
            ASSERT_EQ(String(scanner.result().encoding), String(whole.encoding)) << hex(text) << " cut " << cut;
            ASSERT_EQ(scanner.result().holdsNul, whole.holdsNul) << hex(text) << " cut " << cut;
            ASSERT_EQ(scanner.result().decodedSize, whole.decodedSize) << hex(text) << " cut " << cut;
        }
        TextScanner scanner(true);
        for (std::size_t at = 0; at < text.size();) {
            // Part length 1 to 5, clipped to what remains so the last part ends exactly at the
            // text's end.
            const std::size_t n = std::min<std::size_t>(1 + gen() % 5, text.size() - at);
            scanner.feed(std::string_view(text).substr(at, n), at + n == text.size());
            at += n;
        }
        // For empty text the loop never runs, so the final part has to be given explicitly.
        if (text.empty()) scanner.feed({}, true);
        ASSERT_EQ(String(scanner.result().encoding), String(whole.encoding)) << hex(text) << " in small parts";
        ASSERT_EQ(scanner.result().holdsNul, whole.holdsNul) << hex(text) << " in small parts";
        ASSERT_EQ(scanner.result().decodedSize, whole.decodedSize) << hex(text) << " in small parts";
    }
}

// Without a NUL, scanText says what detectEncoding says.
TEST(ScanText, FollowsDetectEncodingWithoutNul) {
    for (const auto& c : kUtf8Cases) {
        // Cases holding a NUL are skipped, since scanText and detectEncoding are held to agree
        // only without one.
        if (c.bytes.find('\0') != std::string_view::npos) continue;
        const TextScan got = scanText(c.bytes);
        EXPECT_EQ(String(got.encoding), String(detectEncoding(c.bytes))) << c.name;
        EXPECT_FALSE(got.holdsNul) << c.name;
    }
}

// Pairs content with the encoding detectEncoding must return.
struct DetectCase {
    const char* name;
    std::string_view content;
    Encoding expected;
};

// The cases show that only EF BB BF exactly at the start gives UTF8BOM and nothing after it is
// checked. Otherwise well-formed content is UTF8, and ill-formed or cut-short content, a partial
// mark included, is ANSI.
TEST(DetectEncoding, CaseTable) {
    const std::string ascii(5000, 'a');
    // The mark followed by 100 E9 bytes: nothing after the mark is judged.
    const std::string markThenBad = std::string("\xEF\xBB\xBF") + std::string(100, '\xE9');
    const DetectCase cases[] = {
        {"empty: too short for the mark, and well-formed", ""sv, Encoding::UTF8},
        {"single ASCII byte", "\x41"sv, Encoding::UTF8},
        {"NUL bytes", "\x00\x00\x00"sv, Encoding::UTF8},
        {"long ASCII text", ascii, Encoding::UTF8},
        {"E9 cut short", "\xE9"sv, Encoding::ANSI},
        {"EF BB: too short for the mark, and cut short", "\xEF\xBB"sv, Encoding::ANSI},
        {"EF alone", "\xEF"sv, Encoding::ANSI},
        {"the mark alone", "\xEF\xBB\xBF"sv, Encoding::UTF8BOM},
        {"the mark, then an ill-formed byte not looked at", "\xEF\xBB\xBF\xE9"sv, Encoding::UTF8BOM},
        {"the mark, then much that is ill-formed", markThenBad, Encoding::UTF8BOM},
        {"EF BB BE is not the mark but U+FEFE", "\xEF\xBB\xBE"sv, Encoding::UTF8},
        {"the mark not at the start", "a\xEF\xBB\xBF"sv, Encoding::UTF8},
        {"C3 A9: code page 1250 bytes that form UTF-8", "\xC3\xA9"sv, Encoding::UTF8},
        {"C0 80, overlong", "\xC0\x80"sv, Encoding::ANSI},
        {"E0 9F BF, overlong", "\xE0\x9F\xBF"sv, Encoding::ANSI},
        {"E0 A0 80, U+0800", "\xE0\xA0\x80"sv, Encoding::UTF8},
        {"ED A0 80, surrogate", "\xED\xA0\x80"sv, Encoding::ANSI},
        {"ED 9F BF, U+D7FF", "\xED\x9F\xBF"sv, Encoding::UTF8},
        {"F0 8F BF BF, overlong", "\xF0\x8F\xBF\xBF"sv, Encoding::ANSI},
        {"F0 9F 98 80, U+1F600", "\xF0\x9F\x98\x80"sv, Encoding::UTF8},
        {"F4 90 80 80, above U+10FFFF", "\xF4\x90\x80\x80"sv, Encoding::ANSI},
        {"F4 8F BF BF, U+10FFFF", "\xF4\x8F\xBF\xBF"sv, Encoding::UTF8},
        {"F5 80 80 80", "\xF5\x80\x80\x80"sv, Encoding::ANSI},
        {"41 E2 82, cut short at the end", "\x41\xE2\x82"sv, Encoding::ANSI},
        {"EF BF BF, noncharacter U+FFFF", "\xEF\xBF\xBF"sv, Encoding::UTF8},
        {"FF FE 41 00, UTF-16 mark not recognised", "\xFF\xFE\x41\x00"sv, Encoding::ANSI},
        {"code page 1250 text", "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p"sv, Encoding::ANSI},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String(detectEncoding(c.content)), String(c.expected)) << c.name;
    }
}

// Only 0, 1 and 2 have their own names; every other value, the int64 extremes included, gets the
// same fallback name.
TEST(EncodingString, DisplayNames) {
    const struct {
        std::int64_t value;
        std::string_view name;
    } cases[] = {
        {0, "ANSI"},         {1, "UTF-8"},       {2, "UTF-8 BOM"},          {3, "Ismeretlen"},
        {100, "Ismeretlen"}, {-1, "Ismeretlen"}, {INT64_MIN, "Ismeretlen"}, {INT64_MAX, "Ismeretlen"},
    };
    // Each value is converted to Encoding by brace initialization and printed on failure.
    for (const auto& c : cases) EXPECT_EQ(String(Encoding{c.value}), c.name) << c.value;
}

}  // namespace
}  // namespace kodrena::encoding
