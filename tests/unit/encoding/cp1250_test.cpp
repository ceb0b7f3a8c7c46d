// decodeCP1250 and utf8BOM; every decoder implementation the CPU can run is
// held to the vendor table, written out as data in tests/support.
#include "encoding/cp1250.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "reference_utf8.h"
#include "vendor_cp1250.h"

namespace kodrena::encoding {
namespace {

using namespace std::string_view_literals;
using testing::encodeUtf8;
using testing::hex;
using testing::kVendorTable;
using testing::referenceDecodeUtf8;

// What each byte must become, from the vendor table.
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

// Every decoder on one input. The output starts `shift` bytes into a cache
// line, between guard bytes: the kernels store whole blocks, and none may
// reach outside the output.
void expectEveryDecoderMatches(std::string_view label, const std::string& in, std::size_t shift) {
    constexpr std::size_t kGuard = 128;
    const std::string expected = expectedFor(in);
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    for (const auto& d : detail::cp1250Decoders()) {
        const std::string name = std::string(d.name) + ", " + std::string(label);
        ASSERT_EQ(d.decodedSize(data, in.size()), expected.size()) << name << ", " << in.size() << " bytes";
        std::string buffer(kGuard + shift + expected.size() + kGuard, '\x5A');
        char* out = buffer.data() + kGuard + shift;
        char* end = d.decode(data, in.size(), out);
        ASSERT_EQ(end - out, static_cast<std::ptrdiff_t>(expected.size())) << name << ", " << in.size();
        ASSERT_TRUE(std::string_view(out, expected.size()) == expected)
            << name << ", " << in.size() << " bytes";
        buffer.erase(kGuard + shift, expected.size());
        ASSERT_EQ(buffer, std::string(2 * kGuard + shift, '\x5A')) << name << " wrote outside the output";
    }
}

TEST(DecodeCP1250, EveryDecoderMatchesTheTable) {
    std::mt19937 rng(3);
    std::vector<std::string> inputs;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    inputs.push_back(all);
    inputs.push_back(std::string(10000, '\x80'));  // the longest output: 3n
    inputs.push_back(std::string(100000, '\x84'));  // so, for longer than a size pass counts in bytes
    inputs.push_back(std::string(10000, '\xE9'));
    inputs.push_back(std::string(10000, 'a'));
    for (unsigned percent : {0u, 2u, 5u, 30u, 100u}) {
        for (std::size_t size = 0; size < 200; ++size) inputs.push_back(randomContent(rng, size, percent));
        inputs.push_back(randomContent(rng, 70000, percent));
    }
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        ASSERT_NO_FATAL_FAILURE(expectEveryDecoderMatches("random", inputs[n], n % 64));
    }
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// The widest kernels decode 64 bytes a step, in halves when every byte above
// 7F has two UTF-8 bytes (or three after ASCII) and in pieces of 21 and one
// when not, and
// leave the last 64 to 127 bytes to narrower code.
TEST(DecodeCP1250, EveryDecoderAtTheWideBlocksEdges) {
    struct Case {
        std::string name;
        std::string in;
    };
    std::vector<Case> cases = {
        // NUL is the one output byte that is 0; it must not be dropped as an unused place.
        {"NUL between two-byte letters", repeated("\x00\xE9"sv, 200)},
        {"NUL between three-byte signs", repeated("\x00\x80"sv, 200)},
        {"NUL between both kinds", repeated("\x00\xE9\x00\x80\xE9\x00"sv, 70)},
        {"ASCII, two-byte and three-byte blocks in turn",
         repeated(std::string(64, 'a') + std::string(64, '\xE9') + std::string(64, '\x9A') +
                      std::string(64, '\x84'),
                  3)},
        {"three-byte signs in the second half only",
         repeated(std::string(32, '\xE9') + std::string(32, '\x96'), 6)},
    };
    // One three-byte sign at each place of a block of two-byte letters.
    for (std::size_t at = 0; at < 64; ++at) {
        std::string in(320, '\xF5');
        in[64 + at] = '\x99';
        cases.push_back({"three-byte sign at " + std::to_string(at) + " of a two-byte block", in});
    }
    // Around the sizes where the wide code hands over to the narrower, with
    // bytes above 7F up to the last.
    for (std::size_t size : {63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256, 257, 320}) {
        for (const char high : {'\xE9', '\x80'}) {
            std::string in(size, 'x');
            for (std::size_t i = size >= 40 ? size - 40 : 0; i < size; i += 3) in[i] = high;
            cases.push_back({std::to_string(size) + " bytes ending in " + expectedFor(high), in});
            cases.push_back(
                {std::to_string(size) + " bytes, all " + expectedFor(high), std::string(size, high)});
        }
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        ASSERT_NO_FATAL_FAILURE(expectEveryDecoderMatches(cases[n].name, cases[n].in, n * 7 % 64));
    }
}

// The AVX2 decoder gives each byte a unit of two UTF-8 bytes at most; a
// three-byte form lends its last byte to the next unit, which has room when
// the next byte is ASCII, even in the next block or past the end of what the
// wide loop decodes, and goes byte by byte when it is not.
TEST(DecodeCP1250, EveryDecoderAroundThreeByteForms) {
    struct Case {
        std::string name;
        std::string in;
    };
    std::vector<Case> cases;
    std::string threes;
    for (int b = 0x80; b < 0xA0; ++b) {
        if (expectedFor(static_cast<unsigned char>(b)).size() == 3) threes += static_cast<char>(b);
    }
    ASSERT_EQ(threes.size(), 22u);  // 17 signs and the five undefined bytes
    // Each of them before ASCII, at the block edges of the 32- and 64-byte steps.
    for (const char three : threes) {
        for (std::size_t at : {0, 1, 30, 31, 32, 62, 63}) {
            std::string in(256, 'a');
            in[64 + at] = three;
            cases.push_back({hex(std::string(1, three)) + " at " + std::to_string(at) + ", then ASCII", in});
        }
    }
    // One of them at every place, before each kind of byte.
    const std::pair<const char*, std::string_view> nexts[] = {
        {"ASCII", "a"sv},         {"NUL", "\x00"sv},          {"a two-byte letter", "\xE9"sv},
        {"S caron", "\x8A"sv},   {"a three-byte sign", "\x94"sv}, {"an undefined byte", "\x81"sv},
        {"two letters", "\xE9\xF5"sv},
    };
    for (std::size_t at = 0; at < 64; ++at) {
        for (const auto& [name, next] : nexts) {
            std::string in(256, 'a');
            in[64 + at] = '\x84';
            in.replace(65 + at, next.size(), next);
            cases.push_back({"84 at " + std::to_string(at) + ", then " + name, in});
        }
    }
    // At every place near the end, where the wide loop hands over to narrower code.
    for (std::size_t size : {128, 129, 160, 191, 192, 193, 255, 256, 257}) {
        for (std::size_t at = size - std::min<std::size_t>(size, 140); at < size; ++at) {
            for (const char next : {'a', '\xE9'}) {
                std::string in(size, 'a');
                in[at] = '\x84';
                if (at + 1 < size) in[at + 1] = next;
                cases.push_back({"84 at " + std::to_string(at) + " of " + std::to_string(size) + ", then " +
                                     hex(std::string(1, next)),
                                 in});
            }
        }
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        ASSERT_NO_FATAL_FAILURE(expectEveryDecoderMatches(cases[n].name, cases[n].in, n * 7 % 64));
    }
}

// The AVX-512 decoder takes a block in halves also when each three-byte
// form in it follows an ASCII byte, whose unused second place gets the
// form's first byte; the others go in pieces of 21. Several such forms in a
// block, among two-byte letters and NULs, and one at every place of a
// block after ASCII and after a letter.
TEST(DecodeCP1250, EveryDecoderWithThreeByteFormsAfterAscii) {
    struct Case {
        std::string name;
        std::string in;
    };
    std::vector<Case> cases = {
        {"dashes and quotes among letters", repeated("\x96 \xE9l\x84\xF5\xE9\x94 a\x85"sv, 40)},
        {"after NUL", repeated("\x00\x84\xE9\x00\x93\x00"sv, 60)},
        {"every other byte", repeated("a\x80"sv, 200)},
        {"each undefined byte after ASCII", repeated("g\x81h\x83k\x88m\x90n\x98\xE9"sv, 30)},
    };
    for (std::size_t at = 1; at < 64; ++at) {
        for (const char before : {'a', '\xE9'}) {
            std::string in = repeated("\xE9\xF5x"sv, 110);
            in[64 + at - 1] = before;
            in[64 + at] = '\x9B';
            in[64 + (at + 17) % 64] = '\x8A';
            cases.push_back({"9B at " + std::to_string(at) + " after " + hex(std::string(1, before)), in});
        }
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        ASSERT_NO_FATAL_FAILURE(expectEveryDecoderMatches(cases[n].name, cases[n].in, n * 5 % 64));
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
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) expected.push_back("avx2");
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vbmi2")) {
        expected.push_back("avx512");
    }
    EXPECT_EQ(names, expected);
}

// decodeCP1250 on each decoder's path: the size it allocates, the prefix in
// front, and the whole content decoded, also for content larger than the
// pieces the run reads.
TEST(DecodeCP1250, TheFunctionOnEveryDecoder) {
    std::mt19937 rng(9);
    for (unsigned percent : {0u, 3u, 60u}) {
        const std::string in = randomContent(rng, (1 << 20) + 13, percent);
        const std::string expected = expectedFor(in);
        for (const auto& d : detail::cp1250Decoders()) {
            for (const std::string_view prefix : {""sv, utf8BOM}) {
                const std::string out = detail::decodeCP1250With(d, in, prefix);
                ASSERT_TRUE(out == std::string(prefix) + expected)
                    << d.name << ", " << percent << "% non-ASCII, prefix " << hex(prefix);
            }
        }
    }
}

// decodedSizeCP1250 and decodeCP1250Into a piece at a time, cut anywhere,
// give the whole text, each piece into exactly the room it was measured to need.
TEST(DecodeCP1250, InPiecesCutAnywhere) {
    std::mt19937 rng(13);
    const std::string in = randomContent(rng, 300000, 20);
    const std::string expected = expectedFor(in);
    for (const std::size_t piece : {1, 2, 3, 63, 64, 65, 127, 4099, 65536, 300000}) {
        std::string out;
        for (std::size_t at = 0; at < in.size(); at += piece) {
            const std::string_view part = std::string_view(in).substr(at, piece);
            const std::size_t size = decodedSizeCP1250(part);
            const auto room = std::make_unique<char[]>(size);
            ASSERT_EQ(decodeCP1250Into(part, room.get()), room.get() + size) << "pieces of " << piece;
            out.append(room.get(), size);
        }
        ASSERT_TRUE(out == expected) << "pieces of " << piece;
    }
}

}  // namespace
}  // namespace kodrena::encoding
