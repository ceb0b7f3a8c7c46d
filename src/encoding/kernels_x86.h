#pragma once
// Inside the x86-64 kernels: what the files for the instruction sets share.
// Each kernels_<set>.cpp is compiled for its own set (see CMakeLists.txt) and
// runs only when kernels_x86.cpp has found the set on the CPU. Shared code
// lives here in an unnamed namespace, so that every file has its own copy,
// compiled for its set: one copy the linker picked for all could otherwise
// carry AVX instructions into the SSE2 code.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoding/kernels.h"

namespace kodrena::encoding::detail {

// kernels_sse2.cpp: baseline x86-64.
bool validateSse2(const unsigned char* data, std::size_t size) noexcept;
Utf8Scan scanSse2(const unsigned char* data, std::size_t size) noexcept;
BinaryScan binarySse2(const unsigned char* data, std::size_t size) noexcept;
std::size_t decodedSizeSse2(const unsigned char* data, std::size_t size) noexcept;
char* decodeSse2(const unsigned char* data, std::size_t size, char* out) noexcept;

// kernels_ssse3.cpp
bool validateSsse3(const unsigned char* data, std::size_t size) noexcept;
Utf8Scan scanSsse3(const unsigned char* data, std::size_t size) noexcept;
BinaryScan binarySsse3(const unsigned char* data, std::size_t size) noexcept;

// kernels_avx2.cpp
bool validateAvx2(const unsigned char* data, std::size_t size) noexcept;
Utf8Scan scanAvx2(const unsigned char* data, std::size_t size) noexcept;
BinaryScan binaryAvx2(const unsigned char* data, std::size_t size) noexcept;
std::size_t decodedSizeAvx2(const unsigned char* data, std::size_t size) noexcept;
char* decodeAvx2(const unsigned char* data, std::size_t size, char* out) noexcept;

// kernels_avx512bw.cpp (validation, AVX-512BW) and kernels_avx512vbmi2.cpp
// (the decoder and size pass, with VBMI and VBMI2 as well).
bool validateAvx512(const unsigned char* data, std::size_t size) noexcept;
Utf8Scan scanAvx512(const unsigned char* data, std::size_t size) noexcept;
std::size_t decodedSizeAvx512(const unsigned char* data, std::size_t size) noexcept;
char* decodeAvx512(const unsigned char* data, std::size_t size, char* out) noexcept;

// ---------------------------------------------------------------------------
// Validation after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte": every error shows in a byte together with the byte
// before it, and three nibble lookups (high and low nibble of the earlier
// byte, high nibble of the later one) flag each kind of error in one bit.
// A third or fourth byte must be a continuation; that is checked from the
// bytes two and three places back.

// clang-format off
inline constexpr unsigned char kTooShort = 1 << 0;   // lead, then no continuation
inline constexpr unsigned char kTooLong = 1 << 1;    // ASCII, then a continuation
inline constexpr unsigned char kOverlong3 = 1 << 2;  // E0 80-9F
inline constexpr unsigned char kTooLarge = 1 << 3;   // F4 90-BF, F5-FF 90-BF
inline constexpr unsigned char kSurrogate = 1 << 4;  // ED A0-BF
inline constexpr unsigned char kOverlong2 = 1 << 5;  // C0 C1, then a continuation
inline constexpr unsigned char kTooLarge1000 = 1 << 6;  // F5-FF 80-8F
inline constexpr unsigned char kOverlong4 = 1 << 6;  // F0 80-8F (never together with the row above)
inline constexpr unsigned char kTwoConts = 1 << 7;   // continuation after continuation: fine only as byte 3 or 4
inline constexpr unsigned char kCarry = kTooShort | kTooLong | kTwoConts;  // the kinds the low nibble does not decide

// By the high nibble of the earlier byte.
alignas(16) inline constexpr unsigned char kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0-7: ASCII
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 8-B: continuation
    kTooShort | kOverlong2,                                                          // C: C0-CF
    kTooShort,                                                                       // D: D0-DF
    kTooShort | kOverlong3 | kSurrogate,                                             // E: E0-EF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // F: F0-FF
};
// By the low nibble of the earlier byte.
alignas(16) inline constexpr unsigned char kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // 0: C0 E0 F0
    kCarry | kOverlong2,                            // 1: C1
    kCarry,
    kCarry,
    kCarry | kTooLarge,                             // 4: F4
    kCarry | kTooLarge | kTooLarge1000,             // 5-7: F5-F7
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,             // 8-F: F8-FF
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // D: ED
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
// By the high nibble of the later byte.
alignas(16) inline constexpr unsigned char kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 80-8F
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 90-9F
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // A0-AF
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // B0-BF
    kTooShort, kTooShort, kTooShort, kTooShort,                                   // lead bytes
};
// A block whose last three bytes exceed these ends inside a sequence.
alignas(32) inline constexpr unsigned char kIncompleteAbove[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1,
};
// The binary controls by low nibble, looked up with the byte plus 60
// (saturated) as index: 00-0F give 6x, 10-1F 7x, and every other byte an
// index with the high bit set, which looks up zero. An entry shares a bit
// with the index exactly where the byte is binary: 60 for nibbles where both
// 0x and 1x are, 10 where only 1x is (19 1C 1D), 0 for 1A 1B (and 0A 0B).
alignas(16) inline constexpr unsigned char kBinaryByNibble[16] = {
    0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x10, 0, 0, 0x10, 0x10, 0x60, 0x60,
};
// clang-format on

namespace {

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Lanes of 81 83 88 90 98, the bytes code page 1250 leaves undefined: less
// 80 they are 08 10 18 (no bits but 18) and 01 03 (no bits but 03, bit 0 set).
inline __m128i undefinedLanes(__m128i v) {
    const __m128i x = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i eights = _mm_andnot_si128(_mm_cmpeq_epi8(x, zero),
                                            _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xE7))), zero));
    const __m128i ones = _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xFD))), _mm_set1_epi8(1));
    return _mm_or_si128(eights, ones);
}

// The undefined bytes of 64 bytes, counted where a byte 80-9F comes.
inline std::size_t undefinedIn64(const unsigned char* p) {
    __m128i counts = _mm_setzero_si128();
    for (std::size_t b = 0; b < 64; b += 16) counts = _mm_sub_epi8(counts, undefinedLanes(load16(p + b)));
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Integer arithmetic: the address may be outside the input, which a
// prefetch does not mind.
inline void prefetchAt(const unsigned char* p, std::ptrdiff_t offset) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + offset), _MM_HINT_T0);
}

// The loop every table validator runs, over groups of Checker::kGroup bytes
// (256). A group is checked whole, every block of it the same way, unless
// all of it is ASCII: deciding per group rather than per block keeps the
// branch predictable on text where ASCII and other blocks alternate. The
// checker's error (and, with kNul, whether a NUL came) is looked at once a
// group.
//
// Checker::group<kNul>(p) checks 256 bytes and returns true when the error
// so far is not empty, or (kNul) the group holds a NUL; failed() tells the
// error, finish() adds a sequence left open at the end.
template <class Checker, bool kNul>
Utf8Scan scanGroups(const unsigned char* data, std::size_t size) noexcept {
    constexpr std::size_t kGroup = Checker::kGroup;
    Checker checker;
    std::size_t i = 0;
    for (; size - i >= kGroup; i += kGroup) {
        const Checker before = checker;
        if (!checker.template group<kNul>(data + i)) continue;
        if constexpr (kNul) {
            // Rare, once a file: NUL or error, and which one comes first.
            const unsigned char* p = data + i;
            const void* nul = std::memchr(p, 0, kGroup);
            if (nul == nullptr) return {false, std::memchr(p + kGroup, 0, size - i - kGroup) != nullptr};
            // The bytes before the NUL again, the rest zero: ASCII, so a
            // sequence the NUL cuts short shows as one.
            alignas(64) unsigned char head[kGroup] = {};
            std::memcpy(head, p, static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p));
            checker = before;
            checker.template group<false>(head);
            return {!checker.failed(), true};
        }
        return {false, false};
    }
    // The rest, up to a NUL in it, padded with zeros: ASCII again.
    // (No library call for an empty rest: the pointer may be null then.)
    std::size_t rest = size - i;
    bool nul = false;
    alignas(64) unsigned char last[kGroup] = {};
    if (rest != 0) {
        if constexpr (kNul) {
            if (const void* at = std::memchr(data + i, 0, rest)) {
                rest = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - (data + i));
                nul = true;
            }
        }
        std::memcpy(last, data + i, rest);
    }
    checker.template group<false>(last);
    checker.finish();
    return {!checker.failed(), nul};
}

}  // namespace
}  // namespace kodrena::encoding::detail
