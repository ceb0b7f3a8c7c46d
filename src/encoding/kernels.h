#pragma once
// Inside the encoding subsystem: the code page table and the interchangeable
// implementations of the two kernels. Tests reach every implementation through
// the lists below and compare them with each other and with a reference.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kodrena::encoding::detail {

// The UTF-8 form of one code page byte. Four bytes in all, so a kernel can
// store a whole entry at once and advance by `length`; the bytes after the
// sequence are overwritten by what follows.
struct Utf8Sequence {
    std::array<char, 3> bytes;
    std::uint8_t length;
};
static_assert(sizeof(Utf8Sequence) == 4);

// Code points of bytes 80-FF, from Microsoft's table for code page 1250; the
// five bytes it leaves undefined are U+FFFD.
inline constexpr std::array<char32_t, 128> cp1250High{
    0x20AC, 0xFFFD, 0x201A, 0xFFFD, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0xFFFD, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88-8F
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0xFFFD, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98-9F
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0-A7
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8-AF
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0-B7
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8-BF
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0-C7
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8-CF
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0-D7
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8-DF
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0-E7
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8-EF
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0-F7
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8-FF
};

constexpr Utf8Sequence toUtf8(char32_t c) {
    auto b = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
    if (c < 0x80) return {{b(c), 0, 0}, 1};
    if (c < 0x800) return {{b(0xC0 | c >> 6), b(0x80 | (c & 0x3F)), 0}, 2};
    return {{b(0xE0 | c >> 12), b(0x80 | (c >> 6 & 0x3F)), b(0x80 | (c & 0x3F))}, 3};
}

inline constexpr std::array<Utf8Sequence, 256> cp1250Table = [] {
    std::array<Utf8Sequence, 256> table{};
    for (char32_t c = 0; c < 0x80; ++c) table[c] = toUtf8(c);
    for (std::size_t i = 0; i < cp1250High.size(); ++i) table[0x80 + i] = toUtf8(cp1250High[i]);
    return table;
}();

// The length of the well-formed sequence at p (avail bytes readable), or 0
// when none begins there. Table 3-7 row by row.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) noexcept {
    const unsigned b0 = p[0];
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    if (b0 < 0x80) return 1;
    if (b0 < 0xC2) return 0;  // continuation bytes, and C0 C1 that only make overlongs
    if (b0 < 0xE0) return avail >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (b0 < 0xF0) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // overlong below
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // surrogates above
        return avail >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 < 0xF5) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;  // overlong below
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF above
        return avail >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

using ValidateFn = bool (*)(const unsigned char* data, std::size_t size) noexcept;

// What a validation that also looks for NUL bytes found. It stops at the
// first NUL: `wellFormed` then tells of the bytes before it only. When it
// finds an ill-formed sequence first, the rest is still searched for a NUL.
struct Utf8Scan {
    bool wellFormed;
    bool holdsNul;
};
using ScanFn = Utf8Scan (*)(const unsigned char* data, std::size_t size) noexcept;
// Whether a byte occurs that no text holds: a NUL or a C0 control other
// than TAB, LF, VT, FF, CR, SUB (1A, the DOS end of file) and ESC; compressed
// data nearly always holds one. On the same pass, while there is none, the
// bytes code page 1250 leaves undefined (81 83 88 90 98) are counted.
struct BinaryScan {
    bool binary;
    std::size_t undefined;  // only while binary is false
};
using BinaryFn = BinaryScan (*)(const unsigned char* data, std::size_t size) noexcept;
// A kernel's blocks, with `undefined` bytes in them, then the scan of the tail after them.
constexpr BinaryScan withTail(std::size_t undefined, BinaryScan tail) noexcept {
    return {tail.binary, tail.binary ? 0 : undefined + tail.undefined};
}

// The C0 controls a text never holds, bit b for byte b (the NUL included).
inline constexpr std::uint32_t kBinaryControls =
    ~((1u << 0x09) | (1u << 0x0A) | (1u << 0x0B) | (1u << 0x0C) | (1u << 0x0D) | (1u << 0x1A) | (1u << 0x1B));
constexpr bool binaryByte(unsigned char b) noexcept { return b < 0x20 && (kBinaryControls >> b & 1) != 0; }
constexpr bool undefinedByte(unsigned char b) noexcept {
    return b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
}
// The exact UTF-8 length of the decoded bytes.
using DecodedSizeFn = std::size_t (*)(const unsigned char* data, std::size_t size) noexcept;
// Writes exactly decodedSize(data, size) bytes at out and returns the end.
using DecodeFn = char* (*)(const unsigned char* data, std::size_t size, char* out) noexcept;

struct Utf8Validator {
    std::string_view name;
    ValidateFn validate;
    ScanFn scan;
    BinaryFn binary;
};

struct Cp1250Decoder {
    std::string_view name;
    DecodedSizeFn decodedSize;
    DecodeFn decode;
};

// The portable implementations: the fallback, and the measure for the others.
bool validateScalar(const unsigned char* data, std::size_t size) noexcept;
Utf8Scan scanScalar(const unsigned char* data, std::size_t size) noexcept;
BinaryScan binaryScalar(const unsigned char* data, std::size_t size) noexcept;
std::size_t decodedSizeScalar(const unsigned char* data, std::size_t size) noexcept;
char* decodeScalar(const unsigned char* data, std::size_t size, char* out) noexcept;

// Every implementation this CPU can run, the scalar one first, for tests
// and benchmarks.
std::span<const Utf8Validator> utf8Validators() noexcept;
std::span<const Cp1250Decoder> cp1250Decoders() noexcept;

// The ones the public functions use: the widest the CPU has.
const Utf8Validator& bestUtf8Validator() noexcept;
const Cp1250Decoder& bestCp1250Decoder() noexcept;

// What decodeCP1250 does, with the decoder given, so that tests and the
// benchmark reach the function on each path the CPU has. Throws std::bad_alloc.
std::string decodeCP1250With(const Cp1250Decoder& decoder, std::string_view content, std::string_view prefix);

}  // namespace kodrena::encoding::detail
