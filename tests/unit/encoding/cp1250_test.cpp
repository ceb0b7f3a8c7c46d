// decodeCP1250 and utf8BOM; every decoder implementation the CPU can run is
// held to the vendor table, written out here as data.
#include "encoding/cp1250.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "reference_utf8.h"

namespace kodrena::encoding {
namespace {

using namespace std::string_view_literals;
using testing::encodeUtf8;
using testing::referenceDecodeUtf8;

struct Mapping {
    unsigned char byte;
    char32_t codePoint;
};

// Microsoft's table for code page 1250, bytes 80-FF, as the Unicode
// Consortium publishes it.
constexpr Mapping kVendorTable[128] = {
    {0x80, 0x20AC},  // EURO SIGN
    {0x81, 0xFFFD},  // UNDEFINED in the code page: REPLACEMENT CHARACTER
    {0x82, 0x201A},  // SINGLE LOW-9 QUOTATION MARK
    {0x83, 0xFFFD},  // UNDEFINED in the code page: REPLACEMENT CHARACTER
    {0x84, 0x201E},  // DOUBLE LOW-9 QUOTATION MARK
    {0x85, 0x2026},  // HORIZONTAL ELLIPSIS
    {0x86, 0x2020},  // DAGGER
    {0x87, 0x2021},  // DOUBLE DAGGER
    {0x88, 0xFFFD},  // UNDEFINED in the code page: REPLACEMENT CHARACTER
    {0x89, 0x2030},  // PER MILLE SIGN
    {0x8A, 0x0160},  // LATIN CAPITAL LETTER S WITH CARON
    {0x8B, 0x2039},  // SINGLE LEFT-POINTING ANGLE QUOTATION MARK
    {0x8C, 0x015A},  // LATIN CAPITAL LETTER S WITH ACUTE
    {0x8D, 0x0164},  // LATIN CAPITAL LETTER T WITH CARON
    {0x8E, 0x017D},  // LATIN CAPITAL LETTER Z WITH CARON
    {0x8F, 0x0179},  // LATIN CAPITAL LETTER Z WITH ACUTE
    {0x90, 0xFFFD},  // UNDEFINED in the code page: REPLACEMENT CHARACTER
    {0x91, 0x2018},  // LEFT SINGLE QUOTATION MARK
    {0x92, 0x2019},  // RIGHT SINGLE QUOTATION MARK
    {0x93, 0x201C},  // LEFT DOUBLE QUOTATION MARK
    {0x94, 0x201D},  // RIGHT DOUBLE QUOTATION MARK
    {0x95, 0x2022},  // BULLET
    {0x96, 0x2013},  // EN DASH
    {0x97, 0x2014},  // EM DASH
    {0x98, 0xFFFD},  // UNDEFINED in the code page: REPLACEMENT CHARACTER
    {0x99, 0x2122},  // TRADE MARK SIGN
    {0x9A, 0x0161},  // LATIN SMALL LETTER S WITH CARON
    {0x9B, 0x203A},  // SINGLE RIGHT-POINTING ANGLE QUOTATION MARK
    {0x9C, 0x015B},  // LATIN SMALL LETTER S WITH ACUTE
    {0x9D, 0x0165},  // LATIN SMALL LETTER T WITH CARON
    {0x9E, 0x017E},  // LATIN SMALL LETTER Z WITH CARON
    {0x9F, 0x017A},  // LATIN SMALL LETTER Z WITH ACUTE
    {0xA0, 0x00A0},  // NO-BREAK SPACE
    {0xA1, 0x02C7},  // CARON
    {0xA2, 0x02D8},  // BREVE
    {0xA3, 0x0141},  // LATIN CAPITAL LETTER L WITH STROKE
    {0xA4, 0x00A4},  // CURRENCY SIGN
    {0xA5, 0x0104},  // LATIN CAPITAL LETTER A WITH OGONEK
    {0xA6, 0x00A6},  // BROKEN BAR
    {0xA7, 0x00A7},  // SECTION SIGN
    {0xA8, 0x00A8},  // DIAERESIS
    {0xA9, 0x00A9},  // COPYRIGHT SIGN
    {0xAA, 0x015E},  // LATIN CAPITAL LETTER S WITH CEDILLA
    {0xAB, 0x00AB},  // LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
    {0xAC, 0x00AC},  // NOT SIGN
    {0xAD, 0x00AD},  // SOFT HYPHEN
    {0xAE, 0x00AE},  // REGISTERED SIGN
    {0xAF, 0x017B},  // LATIN CAPITAL LETTER Z WITH DOT ABOVE
    {0xB0, 0x00B0},  // DEGREE SIGN
    {0xB1, 0x00B1},  // PLUS-MINUS SIGN
    {0xB2, 0x02DB},  // OGONEK
    {0xB3, 0x0142},  // LATIN SMALL LETTER L WITH STROKE
    {0xB4, 0x00B4},  // ACUTE ACCENT
    {0xB5, 0x00B5},  // MICRO SIGN
    {0xB6, 0x00B6},  // PILCROW SIGN
    {0xB7, 0x00B7},  // MIDDLE DOT
    {0xB8, 0x00B8},  // CEDILLA
    {0xB9, 0x0105},  // LATIN SMALL LETTER A WITH OGONEK
    {0xBA, 0x015F},  // LATIN SMALL LETTER S WITH CEDILLA
    {0xBB, 0x00BB},  // RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK
    {0xBC, 0x013D},  // LATIN CAPITAL LETTER L WITH CARON
    {0xBD, 0x02DD},  // DOUBLE ACUTE ACCENT
    {0xBE, 0x013E},  // LATIN SMALL LETTER L WITH CARON
    {0xBF, 0x017C},  // LATIN SMALL LETTER Z WITH DOT ABOVE
    {0xC0, 0x0154},  // LATIN CAPITAL LETTER R WITH ACUTE
    {0xC1, 0x00C1},  // LATIN CAPITAL LETTER A WITH ACUTE
    {0xC2, 0x00C2},  // LATIN CAPITAL LETTER A WITH CIRCUMFLEX
    {0xC3, 0x0102},  // LATIN CAPITAL LETTER A WITH BREVE
    {0xC4, 0x00C4},  // LATIN CAPITAL LETTER A WITH DIAERESIS
    {0xC5, 0x0139},  // LATIN CAPITAL LETTER L WITH ACUTE
    {0xC6, 0x0106},  // LATIN CAPITAL LETTER C WITH ACUTE
    {0xC7, 0x00C7},  // LATIN CAPITAL LETTER C WITH CEDILLA
    {0xC8, 0x010C},  // LATIN CAPITAL LETTER C WITH CARON
    {0xC9, 0x00C9},  // LATIN CAPITAL LETTER E WITH ACUTE
    {0xCA, 0x0118},  // LATIN CAPITAL LETTER E WITH OGONEK
    {0xCB, 0x00CB},  // LATIN CAPITAL LETTER E WITH DIAERESIS
    {0xCC, 0x011A},  // LATIN CAPITAL LETTER E WITH CARON
    {0xCD, 0x00CD},  // LATIN CAPITAL LETTER I WITH ACUTE
    {0xCE, 0x00CE},  // LATIN CAPITAL LETTER I WITH CIRCUMFLEX
    {0xCF, 0x010E},  // LATIN CAPITAL LETTER D WITH CARON
    {0xD0, 0x0110},  // LATIN CAPITAL LETTER D WITH STROKE
    {0xD1, 0x0143},  // LATIN CAPITAL LETTER N WITH ACUTE
    {0xD2, 0x0147},  // LATIN CAPITAL LETTER N WITH CARON
    {0xD3, 0x00D3},  // LATIN CAPITAL LETTER O WITH ACUTE
    {0xD4, 0x00D4},  // LATIN CAPITAL LETTER O WITH CIRCUMFLEX
    {0xD5, 0x0150},  // LATIN CAPITAL LETTER O WITH DOUBLE ACUTE
    {0xD6, 0x00D6},  // LATIN CAPITAL LETTER O WITH DIAERESIS
    {0xD7, 0x00D7},  // MULTIPLICATION SIGN
    {0xD8, 0x0158},  // LATIN CAPITAL LETTER R WITH CARON
    {0xD9, 0x016E},  // LATIN CAPITAL LETTER U WITH RING ABOVE
    {0xDA, 0x00DA},  // LATIN CAPITAL LETTER U WITH ACUTE
    {0xDB, 0x0170},  // LATIN CAPITAL LETTER U WITH DOUBLE ACUTE
    {0xDC, 0x00DC},  // LATIN CAPITAL LETTER U WITH DIAERESIS
    {0xDD, 0x00DD},  // LATIN CAPITAL LETTER Y WITH ACUTE
    {0xDE, 0x0162},  // LATIN CAPITAL LETTER T WITH CEDILLA
    {0xDF, 0x00DF},  // LATIN SMALL LETTER SHARP S
    {0xE0, 0x0155},  // LATIN SMALL LETTER R WITH ACUTE
    {0xE1, 0x00E1},  // LATIN SMALL LETTER A WITH ACUTE
    {0xE2, 0x00E2},  // LATIN SMALL LETTER A WITH CIRCUMFLEX
    {0xE3, 0x0103},  // LATIN SMALL LETTER A WITH BREVE
    {0xE4, 0x00E4},  // LATIN SMALL LETTER A WITH DIAERESIS
    {0xE5, 0x013A},  // LATIN SMALL LETTER L WITH ACUTE
    {0xE6, 0x0107},  // LATIN SMALL LETTER C WITH ACUTE
    {0xE7, 0x00E7},  // LATIN SMALL LETTER C WITH CEDILLA
    {0xE8, 0x010D},  // LATIN SMALL LETTER C WITH CARON
    {0xE9, 0x00E9},  // LATIN SMALL LETTER E WITH ACUTE
    {0xEA, 0x0119},  // LATIN SMALL LETTER E WITH OGONEK
    {0xEB, 0x00EB},  // LATIN SMALL LETTER E WITH DIAERESIS
    {0xEC, 0x011B},  // LATIN SMALL LETTER E WITH CARON
    {0xED, 0x00ED},  // LATIN SMALL LETTER I WITH ACUTE
    {0xEE, 0x00EE},  // LATIN SMALL LETTER I WITH CIRCUMFLEX
    {0xEF, 0x010F},  // LATIN SMALL LETTER D WITH CARON
    {0xF0, 0x0111},  // LATIN SMALL LETTER D WITH STROKE
    {0xF1, 0x0144},  // LATIN SMALL LETTER N WITH ACUTE
    {0xF2, 0x0148},  // LATIN SMALL LETTER N WITH CARON
    {0xF3, 0x00F3},  // LATIN SMALL LETTER O WITH ACUTE
    {0xF4, 0x00F4},  // LATIN SMALL LETTER O WITH CIRCUMFLEX
    {0xF5, 0x0151},  // LATIN SMALL LETTER O WITH DOUBLE ACUTE
    {0xF6, 0x00F6},  // LATIN SMALL LETTER O WITH DIAERESIS
    {0xF7, 0x00F7},  // DIVISION SIGN
    {0xF8, 0x0159},  // LATIN SMALL LETTER R WITH CARON
    {0xF9, 0x016F},  // LATIN SMALL LETTER U WITH RING ABOVE
    {0xFA, 0x00FA},  // LATIN SMALL LETTER U WITH ACUTE
    {0xFB, 0x0171},  // LATIN SMALL LETTER U WITH DOUBLE ACUTE
    {0xFC, 0x00FC},  // LATIN SMALL LETTER U WITH DIAERESIS
    {0xFD, 0x00FD},  // LATIN SMALL LETTER Y WITH ACUTE
    {0xFE, 0x0163},  // LATIN SMALL LETTER T WITH CEDILLA
    {0xFF, 0x02D9},  // DOT ABOVE
};

std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// What each byte must become, from the table above.
std::string expectedFor(unsigned char byte) {
    return byte < 0x80 ? std::string(1, static_cast<char>(byte))
                       : encodeUtf8(kVendorTable[byte - 0x80].codePoint);
}

std::string expectedFor(std::string_view content) {
    std::string out;
    for (unsigned char c : content) out += expectedFor(c);
    return out;
}

TEST(DecodeCP1250, VendorTableIsComplete) {
    for (int i = 0; i < 128; ++i) ASSERT_EQ(kVendorTable[i].byte, 0x80 + i) << "row " << i;
}

TEST(DecodeCP1250, EveryByteAlone) {
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const std::string out = decodeCP1250(in);
        std::vector<char32_t> decoded;
        ASSERT_TRUE(referenceDecodeUtf8(out, [&](char32_t c) { decoded.push_back(c); })) << hex(in);
        const char32_t expected = b < 0x80 ? static_cast<char32_t>(b) : kVendorTable[b - 0x80].codePoint;
        EXPECT_EQ(decoded, std::vector<char32_t>{expected}) << hex(in) << " gave " << hex(out);
    }
}

struct DecodeCase {
    const char* name;
    std::string_view in;
    std::string_view out;
};

TEST(DecodeCP1250, CaseTable) {
    const DecodeCase cases[] = {
        {"empty", ""sv, ""sv},
        {"ASCII and CR LF unchanged", "\x41\x42\x0D\x0A"sv, "\x41\x42\x0D\x0A"sv},
        {"NUL", "\x00"sv, "\x00"sv},
        {"1A, the old end-of-file mark", "\x1A"sv, "\x1A"sv},
        {"80 euro sign", "\x80"sv, "\xE2\x82\xAC"sv},
        {"8A S with caron", "\x8A"sv, "\xC5\xA0"sv},
        {"99 trade mark sign", "\x99"sv, "\xE2\x84\xA2"sv},
        {"A0 no-break space", "\xA0"sv, "\xC2\xA0"sv},
        {"D5 O with double acute", "\xD5"sv, "\xC5\x90"sv},
        {"DB U with double acute", "\xDB"sv, "\xC5\xB0"sv},
        {"E9 e with acute", "\xE9"sv, "\xC3\xA9"sv},
        {"F5 o with double acute", "\xF5"sv, "\xC5\x91"sv},
        {"FB u with double acute", "\xFB"sv, "\xC5\xB1"sv},
        {"FF dot above", "\xFF"sv, "\xCB\x99"sv},
        {"undefined 81", "\x81"sv, "\xEF\xBF\xBD"sv},
        {"undefined 83", "\x83"sv, "\xEF\xBF\xBD"sv},
        {"undefined 88", "\x88"sv, "\xEF\xBF\xBD"sv},
        {"undefined 90", "\x90"sv, "\xEF\xBF\xBD"sv},
        {"undefined 98", "\x98"sv, "\xEF\xBF\xBD"sv},
        {"Hungarian double acutes", "\xF5\xFB\xD5\xDB"sv, "\xC5\x91\xC5\xB1\xC5\x90\xC5\xB0"sv},
        {"partial byte order mark decoded like other bytes", "\xEF\xBB"sv, "\xC4\x8F\xC2\xBB"sv},
        {"UTF-16 file", "\xFF\xFE\x41\x00"sv, "\xCB\x99\xC5\xA3\x41\x00"sv},
        {"whole byte order mark as code page text", "\xEF\xBB\xBF"sv, "\xC4\x8F\xC2\xBB\xC5\xBC"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(decodeCP1250(c.in)), hex(c.out)) << c.name;
    }
}

TEST(DecodeCP1250, Prefix) {
    EXPECT_EQ(decodeCP1250("\xE9", utf8BOM), "\xEF\xBB\xBF\xC3\xA9");
    EXPECT_EQ(decodeCP1250("\xE9"), "\xC3\xA9");
    EXPECT_EQ(decodeCP1250("", utf8BOM), utf8BOM);
    EXPECT_EQ(decodeCP1250("ab\x80", "x"), "xab\xE2\x82\xAC");
    const std::string content(100, '\xE9');
    EXPECT_EQ(decodeCP1250(content, utf8BOM), std::string(utf8BOM) + expectedFor(content));
}

TEST(DecodeCP1250, BomConstant) { EXPECT_EQ(hex(utf8BOM), "EF BB BF"); }

// Input with ASCII runs of every length and every byte value between them,
// so non-ASCII bytes fall at each place of each block.
std::string randomContent(std::mt19937& rng, std::size_t size, unsigned nonAsciiPercent) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 100 < nonAsciiPercent ? 0x80 + rng() % 128 : rng() % 128);
    return s;
}

TEST(DecodeCP1250, EveryDecoderMatchesTheTable) {
    std::mt19937 rng(3);
    std::vector<std::string> inputs;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    inputs.push_back(all);
    inputs.push_back(std::string(10000, '\x80'));  // the longest output: 3n
    inputs.push_back(std::string(10000, '\xE9'));
    inputs.push_back(std::string(10000, 'a'));
    for (unsigned percent : {0u, 2u, 5u, 30u, 100u}) {
        for (std::size_t size = 0; size < 200; ++size) inputs.push_back(randomContent(rng, size, percent));
        inputs.push_back(randomContent(rng, 70000, percent));
    }
    // The output starts at every offset within a cache line, between guard
    // bytes: the kernels store whole blocks and lines, and none may reach
    // outside the output.
    constexpr std::size_t kGuard = 128;
    for (const auto& d : detail::cp1250Decoders()) {
        for (const bool streaming : {false, true}) {
            const std::string name = std::string(d.name) + (streaming ? " streaming" : "");
            const detail::DecodeFn decode = streaming ? d.decodeStreaming : d.decode;
            for (std::size_t n = 0; n < inputs.size(); ++n) {
                const std::string& in = inputs[n];
                const std::string expected = expectedFor(in);
                const auto* data = reinterpret_cast<const unsigned char*>(in.data());
                ASSERT_EQ(d.decodedSize(data, in.size()), expected.size())
                    << name << ", " << in.size() << " bytes";
                const std::size_t shift = n % 64;
                std::string buffer(kGuard + shift + expected.size() + kGuard, '\x5A');
                char* out = buffer.data() + kGuard + shift;
                char* end = decode(data, in.size(), out);
                ASSERT_EQ(end - out, static_cast<std::ptrdiff_t>(expected.size()))
                    << name << ", " << in.size();
                ASSERT_TRUE(std::string_view(out, expected.size()) == expected)
                    << name << ", " << in.size() << " bytes";
                buffer.erase(kGuard + shift, expected.size());
                ASSERT_EQ(buffer, std::string(2 * kGuard + shift, '\x5A'))
                    << name << " wrote outside the output";
            }
        }
    }
}

TEST(DecodeCP1250, OutputIsWellFormedUtf8WithoutMark) {
    std::mt19937 rng(5);
    for (std::size_t size = 0; size < 300; ++size) {
        const std::string in = randomContent(rng, size, size % 100);
        const std::string out = decodeCP1250(in);
        ASSERT_TRUE(testing::referenceValidUtf8(out)) << size;
        ASSERT_FALSE(out.starts_with(utf8BOM)) << size;
        ASSERT_GE(out.size(), in.size());
        ASSERT_LE(out.size(), 3 * in.size());
        ASSERT_EQ(detectEncoding(out), Encoding::UTF8) << size;
    }
}

TEST(DecodeCP1250, EveryDecoderIsTested) {
    std::vector<std::string_view> names;
    for (const auto& d : detail::cp1250Decoders()) names.push_back(d.name);
    std::vector<std::string_view> expected = {"scalar", "sse2"};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
    EXPECT_EQ(names, expected);
}

// Large content that is nearly all ASCII takes the streaming stores, the
// rest the plain ones; the result must be the same.
TEST(DecodeCP1250, LargeContent) {
    std::mt19937 rng(9);
    for (unsigned percent : {0u, 3u, 60u}) {
        const std::string in = randomContent(rng, (5 << 20) + 13, percent);
        const std::string out = decodeCP1250(in, utf8BOM);
        ASSERT_TRUE(out == std::string(utf8BOM) + expectedFor(in)) << percent << "% non-ASCII";
    }
}

}  // namespace
}  // namespace kodrena::encoding
