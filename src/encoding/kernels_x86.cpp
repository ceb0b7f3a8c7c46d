// The x86-64 kernels, and the choice among them. SSE2 is part of x86-64 and
// always there; the SSSE3, AVX2 and AVX-512 code is compiled for those units
// here only and runs only when the CPU (and the system, for the AVX and
// AVX-512 state) reports them.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "encoding/kernels.h"

namespace kodrena::encoding::detail {
namespace {

// ---------------------------------------------------------------------------
// Validation after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte": every error shows in a byte together with the byte
// before it, and three nibble lookups (high and low nibble of the earlier
// byte, high nibble of the later one) flag each kind of error in one bit.
// A third or fourth byte must be a continuation; that is checked from the
// bytes two and three places back.

// clang-format off
constexpr unsigned char kTooShort = 1 << 0;   // lead, then no continuation
constexpr unsigned char kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr unsigned char kOverlong3 = 1 << 2;  // E0 80-9F
constexpr unsigned char kTooLarge = 1 << 3;   // F4 90-BF, F5-FF 90-BF
constexpr unsigned char kSurrogate = 1 << 4;  // ED A0-BF
constexpr unsigned char kOverlong2 = 1 << 5;  // C0 C1, then a continuation
constexpr unsigned char kTooLarge1000 = 1 << 6;  // F5-FF 80-8F
constexpr unsigned char kOverlong4 = 1 << 6;  // F0 80-8F (never together with the row above)
constexpr unsigned char kTwoConts = 1 << 7;   // continuation after continuation: fine only as byte 3 or 4
constexpr unsigned char kCarry = kTooShort | kTooLong | kTwoConts;  // the kinds the low nibble does not decide

// By the high nibble of the earlier byte.
alignas(16) constexpr unsigned char kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0-7: ASCII
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 8-B: continuation
    kTooShort | kOverlong2,                                                          // C: C0-CF
    kTooShort,                                                                       // D: D0-DF
    kTooShort | kOverlong3 | kSurrogate,                                             // E: E0-EF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // F: F0-FF
};
// By the low nibble of the earlier byte.
alignas(16) constexpr unsigned char kByte1Low[16] = {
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
alignas(16) constexpr unsigned char kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 80-8F
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 90-9F
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // A0-AF
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // B0-BF
    kTooShort, kTooShort, kTooShort, kTooShort,                                   // lead bytes
};
// A block whose last three bytes exceed these ends inside a sequence.
alignas(32) constexpr unsigned char kIncompleteAbove[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1,
};
// clang-format on

__m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// ---------------------------------------------------------------------------
// SSE2: validation skips ASCII blocks and walks the others sequence by sequence.

bool validateSse2(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = 0;
    while (size - i >= 16) {
        const unsigned mask = _mm_movemask_epi8(load16(data + i));
        if (mask == 0) {
            i += 16;
            continue;
        }
        // The last sequence may run past the block; the next block starts after it.
        const std::size_t end = i + 16;
        i += __builtin_ctz(mask);
        while (i < end) {
            const std::size_t length = utf8SequenceLength(data + i, size - i);
            if (length == 0) return false;
            i += length;
        }
    }
    return validateScalar(data + i, size - i);
}

// Per byte lane, minus the number of bytes beyond the first that the byte decodes to.
__m128i minusExtraBytes(__m128i b) {
    const __m128i low = _mm_and_si128(b, _mm_set1_epi8(0x0F));
    const __m128i nonAscii = _mm_cmplt_epi8(b, _mm_setzero_si128());
    // 80-89, 8B, 90-99, 9B: three bytes (U+2000 and above, or U+FFFD).
    const __m128i c1 = _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(0xA0)));
    const __m128i threeLow =
        _mm_or_si128(_mm_cmplt_epi8(low, _mm_set1_epi8(10)), _mm_cmpeq_epi8(low, _mm_set1_epi8(11)));
    return _mm_add_epi8(nonAscii, _mm_and_si128(c1, threeLow));
}

std::size_t sumBytes(__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) +
                                    _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Going backwards the hardware fetches ahead less eagerly, so the size
// passes ask for the lines some way ahead. (Integer arithmetic: the address
// may be outside the input, which a prefetch does not mind.)
void prefetchAt(const unsigned char* p, std::ptrdiff_t offset) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + offset), _MM_HINT_T0);
}

// Summed from the end backwards, so that decoding, which follows from the
// start, finds the start of a large input still in the caches.
std::size_t decodedSizeSse2(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = size;
    std::size_t extra = 0;
    while (i >= 64) {
        // Byte counters take at most eight a round (two for each of four
        // blocks); empty them before they overflow.
        const std::size_t rounds = std::min<std::size_t>(i / 64, 31);
        __m128i counts = _mm_setzero_si128();
        for (std::size_t r = 0; r < rounds; ++r) {
            i -= 64;
            prefetchAt(data + i, -2048);
            for (std::size_t b = 0; b < 64; b += 16) {
                counts = _mm_sub_epi8(counts, minusExtraBytes(load16(data + i + b)));
            }
        }
        extra += sumBytes(counts);
    }
    return (size - i) + extra + decodedSizeScalar(data, i);
}

// Decodes whole 16-byte blocks from data[i] on, while i < stop and 32 bytes
// are left, and returns where it stopped. An ASCII block is one store; in
// the others each run of ASCII is one store and each other byte one
// four-byte store of its table entry. Stores reach up to 16 bytes past the
// output so far, into room the following bytes fill; with 32 input bytes
// left, decoding them needs at least that room.
std::size_t decodeBlocksSse2(const unsigned char* data, std::size_t size, std::size_t i, std::size_t stop,
                             char*& out) noexcept {
    char* o = out;
    while (i < stop && size - i >= 32) {
        const __m128i block = load16(data + i);
        unsigned mask = _mm_movemask_epi8(block);
        if (mask == 0) {
            store16(o, block);
            o += 16;
            i += 16;
            continue;
        }
        unsigned j = 0;
        do {
            const unsigned k = __builtin_ctz(mask);
            store16(o, load16(data + i + j));
            o += k - j;
            const Utf8Sequence& s = cp1250Table[data[i + k]];
            std::memcpy(o, &s, sizeof s);
            o += s.length;
            j = k + 1;
            mask &= mask - 1;
        } while (mask != 0);
        store16(o, load16(data + i + j));
        o += 16 - j;
        i += 16;
    }
    out = o;
    return i;
}

char* decodeCachedSse2(const unsigned char* data, std::size_t size, char* out) noexcept {
    const std::size_t i = decodeBlocksSse2(data, size, 0, size, out);
    return decodeScalar(data + i, size - i, out);
}

// ---------------------------------------------------------------------------
#pragma GCC push_options
#pragma GCC target("ssse3")

struct Ssse3Checker {
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i previousIncomplete = _mm_setzero_si128();

    static __m128i highNibble(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
    static __m128i lookup(const unsigned char* table, __m128i index) {
        return _mm_shuffle_epi8(load16(table), index);
    }

    void block(__m128i input) {
        const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
        const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
        const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
        const __m128i special =
            _mm_and_si128(_mm_and_si128(lookup(kByte1High, highNibble(prev1)),
                                        lookup(kByte1Low, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
                          lookup(kByte2High, highNibble(input)));
        // High bit set where the byte must be the third or fourth of a sequence.
        const __m128i must23 =
            _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80)),
                         _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        const __m128i must23High = _mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80)));
        error = _mm_or_si128(error, _mm_xor_si128(must23High, special));
        previousIncomplete = _mm_subs_epu8(input, load16(kIncompleteAbove + 16));
        previous = input;
    }

    void chunk(const unsigned char* p) {
        const __m128i a = load16(p), b = load16(p + 16), c = load16(p + 32), d = load16(p + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            error = _mm_or_si128(error, previousIncomplete);
            previousIncomplete = _mm_setzero_si128();
            previous = d;
            return;
        }
        block(a);
        block(b);
        block(c);
        block(d);
    }

    bool failed() const { return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF; }
};

bool validateSsse3(const unsigned char* data, std::size_t size) noexcept {
    Ssse3Checker checker;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64) {
        checker.chunk(data + i);
        if (checker.failed()) return false;
    }
    if (i < size) {
        // Zero padding is ASCII, so a sequence cut short by the end shows as one.
        unsigned char last[64] = {};
        std::memcpy(last, data + i, size - i);
        checker.chunk(last);
    }
    checker.error = _mm_or_si128(checker.error, checker.previousIncomplete);
    return !checker.failed();
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------
#pragma GCC push_options
#pragma GCC target("avx2")

__m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

struct Avx2Checker {
    __m256i error;
    __m256i previous;
    __m256i previousIncomplete;

    // Written out, so that it is compiled for AVX2 like the rest.
    Avx2Checker() : error(_mm256_setzero_si256()), previous(error), previousIncomplete(error) {}

    static __m256i highNibble(__m256i v) {
        return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
    }
    static __m256i lookup(const unsigned char* table, __m256i index) {
        return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load16(table)), index);
    }

    void block(__m256i input) {
        // The 16 bytes before each lane: the end of the previous block, then the low lane.
        const __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
        const __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
        const __m256i prev2 = _mm256_alignr_epi8(input, before, 14);
        const __m256i prev3 = _mm256_alignr_epi8(input, before, 13);
        const __m256i special = _mm256_and_si256(
            _mm256_and_si256(lookup(kByte1High, highNibble(prev1)),
                             lookup(kByte1Low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
            lookup(kByte2High, highNibble(input)));
        const __m256i must23 =
            _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80)),
                            _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        const __m256i must23High = _mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must23High, special));
        previousIncomplete = _mm256_subs_epu8(input, load32(kIncompleteAbove));
        previous = input;
    }

    void chunk(const unsigned char* p) {
        const __m256i a = load32(p), b = load32(p + 32);
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
            error = _mm256_or_si256(error, previousIncomplete);
            previousIncomplete = _mm256_setzero_si256();
            previous = b;
            return;
        }
        block(a);
        block(b);
    }

    bool failed() const { return !_mm256_testz_si256(error, error); }
};

bool validateAvx2(const unsigned char* data, std::size_t size) noexcept {
    Avx2Checker checker;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64) {
        checker.chunk(data + i);
        if (checker.failed()) return false;
    }
    if (i < size) {
        unsigned char last[64] = {};
        std::memcpy(last, data + i, size - i);
        checker.chunk(last);
    }
    checker.error = _mm256_or_si256(checker.error, checker.previousIncomplete);
    return !checker.failed();
}

__m256i minusExtraBytes(__m256i b) {
    const __m256i low = _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
    const __m256i nonAscii = _mm256_cmpgt_epi8(_mm256_setzero_si256(), b);
    const __m256i c1 = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xA0)), b);
    const __m256i threeLow = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(10), low),
                                             _mm256_cmpeq_epi8(low, _mm256_set1_epi8(11)));
    return _mm256_add_epi8(nonAscii, _mm256_and_si256(c1, threeLow));
}

std::size_t decodedSizeAvx2(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = size;
    std::size_t extra = 0;
    while (i >= 64) {
        // At most four a round, two for each of two blocks.
        const std::size_t rounds = std::min<std::size_t>(i / 64, 63);
        __m256i counts = _mm256_setzero_si256();
        for (std::size_t r = 0; r < rounds; ++r) {
            i -= 64;
            prefetchAt(data + i, -2048);
            counts = _mm256_sub_epi8(counts, minusExtraBytes(load32(data + i + 32)));
            counts = _mm256_sub_epi8(counts, minusExtraBytes(load32(data + i)));
        }
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        extra += static_cast<std::size_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
    }
    return (size - i) + extra + decodedSizeSse2(data, i);
}

// As decodeBlocksSse2, 32 bytes at a time, while 64 are left.
std::size_t decodeBlocksAvx2(const unsigned char* data, std::size_t size, std::size_t i, std::size_t stop,
                             char*& out) noexcept {
    char* o = out;
    while (i < stop && size - i >= 64) {
        const __m256i block = load32(data + i);
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(block));
        if (mask == 0) {
            store32(o, block);
            o += 32;
            i += 32;
            continue;
        }
        unsigned j = 0;
        do {
            const unsigned k = __builtin_ctz(mask);
            store32(o, load32(data + i + j));
            o += k - j;
            const Utf8Sequence& s = cp1250Table[data[i + k]];
            std::memcpy(o, &s, sizeof s);
            o += s.length;
            j = k + 1;
            mask &= mask - 1;
        } while (mask != 0);
        store32(o, load32(data + i + j));
        o += 32 - j;
        i += 32;
    }
    out = o;
    return i;
}

char* decodeCachedAvx2(const unsigned char* data, std::size_t size, char* out) noexcept {
    const std::size_t i = decodeBlocksAvx2(data, size, 0, size, out);
    return decodeCachedSse2(data + i, size - i, out);
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------
// AVX-512 with VBMI and VBMI2: 64 bytes a step. Byte permutes across the
// whole register look up the UTF-8 bytes of all 64 at once, the sequences
// are laid out at a fixed width per byte, and a byte compress squeezes out
// the unused places.

// Byte `plane` of the UTF-8 form of bytes 80-FF: a 128-entry table, the
// index the low seven bits of the byte.
constexpr std::array<unsigned char, 128> highPlane(std::size_t plane) {
    std::array<unsigned char, 128> p{};
    for (std::size_t b = 0; b < 128; ++b) {
        p[b] = static_cast<unsigned char>(cp1250Table[0x80 + b].bytes[plane]);
    }
    return p;
}
alignas(64) constexpr std::array<unsigned char, 128> kPlane0 = highPlane(0);
alignas(64) constexpr std::array<unsigned char, 128> kPlane1 = highPlane(1);
alignas(64) constexpr std::array<unsigned char, 128> kPlane2 = highPlane(2);

// Where each output place comes from, for one 64-byte block: indexes into
// the first two planes (64 and up: the second), two places per input byte
// for the 32 of half h, or three for the 21 of third t (the last place unused).
alignas(64) constexpr std::array<unsigned char, 128> kPairSource = [] {
    std::array<unsigned char, 128> s{};
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t i = 0; i < 32; ++i) {
            s[64 * h + 2 * i] = static_cast<unsigned char>(32 * h + i);
            s[64 * h + 2 * i + 1] = static_cast<unsigned char>(64 + 32 * h + i);
        }
    }
    return s;
}();
alignas(64) constexpr std::array<unsigned char, 192> kTripleSource = [] {
    std::array<unsigned char, 192> s{};
    for (std::size_t t = 0; t < 3; ++t) {
        for (std::size_t i = 0; i < 21; ++i) {
            const auto at = static_cast<unsigned char>(21 * t + i);
            s[64 * t + 3 * i] = at;
            s[64 * t + 3 * i + 1] = static_cast<unsigned char>(64 + at);
            s[64 * t + 3 * i + 2] = at;  // from the third plane, by a second permute
        }
    }
    return s;
}();

// Which of the bytes 80-BF decode to three bytes, by their low six bits
// (C0-FF all decode to two).
alignas(64) constexpr std::array<unsigned char, 64> kThreeLow = [] {
    std::array<unsigned char, 64> t{};
    for (std::size_t b = 0; b < 64; ++b) t[b] = cp1250Table[0x80 + b].length == 3;
    return t;
}();

#pragma GCC push_options
#pragma GCC target("popcnt,avx2,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2")
#ifdef __clang__
// Clang ignores the GCC pragma (the fuzz build compiles this file for AVX2
// as a whole); these functions, lambdas and constructors it has to be told.
#pragma clang attribute push(                                                                \
    __attribute__((target("popcnt,avx2,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2"))), \
    apply_to = function)
#endif

__m512i load64(const void* p) { return _mm512_loadu_si512(p); }
// 16 bytes in each lane. (The masked form: GCC 12 warns of the plain one's
// deliberately undefined operand.)
__m512i broadcast16(const void* p) { return _mm512_maskz_broadcast_i32x4(0xFFFF, load16(p)); }
void store64(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// 128-entry byte lookups: two registers, selected by bit 6 of the index.
struct HighTable {
    __m512i low, high;
    explicit HighTable(const std::array<unsigned char, 128>& t)
        : low(load64(t.data())), high(load64(t.data() + 64)) {}
};

std::size_t decodedSizeAvx512(const unsigned char* data, std::size_t size) noexcept {
    // Bytes 80-FF decode to two or three; add one for each, and one more for
    // each of the three-byte ones.
    const __m512i firstLetter = _mm512_set1_epi8(static_cast<char>(0xC0));
    const __m512i threeLow = load64(kThreeLow.data());
    std::size_t i = size;
    std::size_t extra = 0;
    while (i >= 64) {
        i -= 64;
        prefetchAt(data + i, -2048);
        const __m512i v = load64(data + i);
        const __mmask64 high = _mm512_movepi8_mask(v);
        const __mmask64 below = _mm512_mask_cmplt_epu8_mask(high, v, firstLetter);  // 80-BF
        const __m512i byLow = _mm512_maskz_permutexvar_epi8(below, v, threeLow);
        const __mmask64 three = _mm512_test_epi8_mask(byLow, byLow);
        extra += static_cast<std::size_t>(_mm_popcnt_u64(_cvtmask64_u64(high)) +
                                          _mm_popcnt_u64(_cvtmask64_u64(three)));
    }
    return (size - i) + extra + decodedSizeAvx2(data, i);
}

// As decodeBlocksSse2, 64 bytes at a time, while 128 are left. Each block
// with bytes above 7F goes out in pieces: halves when none of it needs three
// bytes, else three pieces of 21 and the last byte by itself. Each piece is
// one 64-byte store that reaches at most 43 bytes past the piece's output,
// into room that the input after it, 64 bytes or more, fills.
std::size_t decodeBlocksAvx512(const unsigned char* data, std::size_t size, std::size_t i, std::size_t stop,
                               char*& out) noexcept {
    const HighTable plane0(kPlane0), plane1(kPlane1), plane2(kPlane2);
    const __m512i pair0 = load64(kPairSource.data()), pair1 = load64(kPairSource.data() + 64);
    const __m512i triple0 = load64(kTripleSource.data()), triple1 = load64(kTripleSource.data() + 64);
    const __m512i triple2 = load64(kTripleSource.data() + 128);
    const __m512i threeFrom = _mm512_set1_epi8(static_cast<char>(0xE0));
    constexpr __mmask64 kFirsts2 = 0x5555555555555555;  // the first place of each pair
    constexpr __mmask64 kFirsts3 = 0x1249249249249249;  // bits 0, 3, ... 60
    constexpr __mmask64 kSeconds3 = kFirsts3 << 1;
    constexpr __mmask64 kThirds3 = kFirsts3 << 2;
    char* o = out;
    // Only the places that belong to a sequence are non-zero (bytes after
    // the first are never 0), except a NUL byte in the first place.
    auto put = [&o](__m512i spread, __mmask64 firsts) {
        const __mmask64 keep = _kor_mask64(_mm512_test_epi8_mask(spread, spread), firsts);
        store64(o, _mm512_maskz_compress_epi8(keep, spread));
        o += _mm_popcnt_u64(_cvtmask64_u64(keep));
    };
    while (i < stop && size - i >= 128) {
        // Ahead of the hardware's own fetching, which falls behind once the
        // blocks take more than a store each.
        prefetchAt(data + i, 2048);
        const __m512i v = load64(data + i);
        const __mmask64 high = _mm512_movepi8_mask(v);
        i += 64;
        if (high == 0) {
            store64(o, v);
            o += 64;
            continue;
        }
        // ASCII stays; the places beyond the first are 0 for it.
        const __m512i b0 = _mm512_mask2_permutex2var_epi8(plane0.low, v, high, plane0.high);
        const __m512i b1 = _mm512_maskz_permutex2var_epi8(high, plane1.low, v, plane1.high);
        const __mmask64 three = _mm512_cmpge_epu8_mask(b0, threeFrom);
        if (three == 0) {
            put(_mm512_permutex2var_epi8(b0, pair0, b1), kFirsts2);
            put(_mm512_permutex2var_epi8(b0, pair1, b1), kFirsts2);
            continue;
        }
        const __m512i b2 = _mm512_maskz_permutex2var_epi8(three, plane2.low, v, plane2.high);
        auto spread3 = [&](__m512i triple) {
            const __m512i first2 = _mm512_maskz_permutex2var_epi8(kFirsts3 | kSeconds3, b0, triple, b1);
            return _mm512_mask_permutexvar_epi8(first2, kThirds3, triple, b2);
        };
        put(spread3(triple0), kFirsts3);
        put(spread3(triple1), kFirsts3);
        put(spread3(triple2), kFirsts3);
        // The 64th byte by itself.
        const Utf8Sequence& last = cp1250Table[data[i - 1]];
        std::memcpy(o, &last, sizeof last);
        o += last.length;
    }
    out = o;
    return i;
}

char* decodeCachedAvx512(const unsigned char* data, std::size_t size, char* out) noexcept {
    const std::size_t i = decodeBlocksAvx512(data, size, 0, size, out);
    return decodeCachedAvx2(data + i, size - i, out);
}

// The validation above, 64 bytes a block; it needs AVX-512BW only.
struct Avx512Checker {
    __m512i error;
    __m512i previous;
    __m512i previousIncomplete;

    Avx512Checker() : error(_mm512_setzero_si512()), previous(error), previousIncomplete(error) {}

    static __m512i highNibble(__m512i v) {
        return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
    }
    static __m512i lookup(const unsigned char* table, __m512i index) {
        return _mm512_shuffle_epi8(broadcast16(table), index);
    }

    void block(__m512i input) {
        // The 16 bytes before each lane: the end of the previous block, then the lanes below.
        const __m512i before =
            _mm512_permutex2var_epi64(previous, _mm512_setr_epi64(6, 7, 8, 9, 10, 11, 12, 13), input);
        const __m512i prev1 = _mm512_alignr_epi8(input, before, 15);
        const __m512i prev2 = _mm512_alignr_epi8(input, before, 14);
        const __m512i prev3 = _mm512_alignr_epi8(input, before, 13);
        const __m512i special = _mm512_and_si512(
            _mm512_and_si512(lookup(kByte1High, highNibble(prev1)),
                             lookup(kByte1Low, _mm512_and_si512(prev1, _mm512_set1_epi8(0x0F)))),
            lookup(kByte2High, highNibble(input)));
        const __m512i must23 =
            _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(0xE0 - 0x80)),
                            _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        const __m512i must23High = _mm512_and_si512(must23, _mm512_set1_epi8(static_cast<char>(0x80)));
        error = _mm512_or_si512(error, _mm512_xor_si512(must23High, special));
        // Only the last three bytes can start a sequence that runs past the block.
        previousIncomplete =
            _mm512_maskz_subs_epu8(__mmask64{0xE} << 60, input, broadcast16(kIncompleteAbove + 16));
        previous = input;
    }

    void chunk(__m512i input) {
        if (_mm512_movepi8_mask(input) == 0) {
            error = _mm512_or_si512(error, previousIncomplete);
            previousIncomplete = _mm512_setzero_si512();
            previous = input;
            return;
        }
        block(input);
    }

    bool failed() const { return _mm512_test_epi64_mask(error, error) != 0; }
};

bool validateAvx512(const unsigned char* data, std::size_t size) noexcept {
    Avx512Checker checker;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64) {
        prefetchAt(data + i, 2048);
        checker.chunk(load64(data + i));
        if (checker.failed()) return false;
    }
    if (i < size) {
        // The bytes past the end read as zero, ASCII, so a sequence cut short
        // by the end shows as one; the masked load touches none of them.
        checker.chunk(_mm512_maskz_loadu_epi8(~std::uint64_t{0} >> (64 - (size - i)), data + i));
    }
    checker.error = _mm512_or_si512(checker.error, checker.previousIncomplete);
    return !checker.failed();
}

#ifdef __clang__
#pragma clang attribute pop
#endif
#pragma GCC pop_options

// ---------------------------------------------------------------------------
// Large output goes out with streaming stores: it would not stay in the
// caches anyway, and they spare the memory reading each line before it is
// written, which is most of what a plain store loop loses to memcpy. They
// must fill whole 64-byte lines. The input goes 64 bytes a round: ASCII goes
// straight out, a line at a time; anything else is decoded by the block
// kernels into a small staging area in the cache, whose whole lines then go
// out. What is left of a line waits there for the next round.

void streamLine(char* line, __m128i a, __m128i b, __m128i c, __m128i d) {
    auto* to = reinterpret_cast<__m128i*>(line);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
}

void streamLine(char* line, const char* from) {
    const auto* f = reinterpret_cast<const __m128i*>(from);
    streamLine(line, _mm_load_si128(f), _mm_load_si128(f + 1), _mm_load_si128(f + 2), _mm_load_si128(f + 3));
}

using BlocksFn = std::size_t (*)(const unsigned char*, std::size_t, std::size_t, std::size_t,
                                 char*&) noexcept;

template <BlocksFn decodeBlocks, std::size_t kBlock>
char* decodeStreaming(const unsigned char* data, std::size_t size, char* out) noexcept {
    // Byte by byte up to the output's first line boundary; a sequence that
    // crosses it leaves its last bytes beyond.
    char* line = out + ((64 - (reinterpret_cast<std::uintptr_t>(out) & 63)) & 63);
    std::size_t i = 0;
    while (i < size && out < line) out = decodeScalar(data + i++, 1, out);
    if (out < line) return out;

    // Room for a part line, the output of 64 input bytes and the block
    // stores' reach past it, and the line-long copy that moves a part line
    // down; stage[0] is bound for `line`, and both are 64-byte aligned.
    constexpr std::size_t kStage = 64 + 3 * 64 + kBlock + 64;
    alignas(16) char raw[kStage + 64];
    char* const stage = raw + ((64 - (reinterpret_cast<std::uintptr_t>(raw) & 63)) & 63);
    std::size_t held = static_cast<std::size_t>(out - line);
    std::memcpy(stage, line, held);
    while (size - i >= 64 + 2 * kBlock) {
        const __m128i a = load16(data + i), b = load16(data + i + 16);
        const __m128i c = load16(data + i + 32), d = load16(data + i + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            if (held == 0) {
                streamLine(line, a, b, c, d);
                i += 64;
            } else {
                // The part line filled up from the input; after it the
                // output is at a line boundary again.
                store16(stage + held, a);
                store16(stage + held + 16, b);
                store16(stage + held + 32, c);
                store16(stage + held + 48, d);
                streamLine(line, stage);
                i += 64 - held;
                held = 0;
            }
            line += 64;
            continue;
        }
        char* end = stage + held;
        i = decodeBlocks(data, size, i, i + 64, end);
        held = static_cast<std::size_t>(end - stage);
        const std::size_t whole = held & ~std::size_t{63};
        for (std::size_t at = 0; at < whole; at += 64) streamLine(line + at, stage + at);
        if (whole != 0) std::memcpy(stage, stage + whole, 64);
        line += whole;
        held -= whole;
    }
    _mm_sfence();  // streaming stores are weakly ordered; make them visible before anything later
    std::memcpy(line, stage, held);
    return decodeCachedSse2(data + i, size - i, line + held);
}

// ---------------------------------------------------------------------------

struct Cpu {
    bool ssse3;
    bool avx2;      // includes the system saving the AVX registers
    bool avx512bw;  // with AVX-512F, and the system saving the AVX-512 registers
    bool avx512;    // the parts the 64-byte decoder uses
};

Cpu cpu() noexcept {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512bw = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool avx512 = avx512bw && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
    return {__builtin_cpu_supports("ssse3") != 0, avx2, avx512bw, avx512};
}

template <class T>
struct List {
    std::array<T, 5> items{};
    std::size_t count = 0;
    void add(T item) { items[count++] = item; }
    std::span<const T> span() const { return {items.data(), count}; }
};

}  // namespace

std::span<const Utf8Validator> utf8Validators() noexcept {
    static const List<Utf8Validator> list = [] {
        const Cpu c = cpu();
        List<Utf8Validator> l;
        l.add({"scalar", validateScalar});
        l.add({"sse2", validateSse2});
        if (c.ssse3) l.add({"ssse3", validateSsse3});
        if (c.avx2) l.add({"avx2", validateAvx2});
        if (c.avx512bw) l.add({"avx512bw", validateAvx512});
        return l;
    }();
    return list.span();
}

const Utf8Validator& bestUtf8Validator() noexcept { return utf8Validators().back(); }

std::span<const Cp1250Decoder> cp1250Decoders() noexcept {
    static const List<Cp1250Decoder> list = [] {
        List<Cp1250Decoder> l;
        l.add({"scalar", decodedSizeScalar, decodeScalar, decodeScalar});
        l.add({"sse2", decodedSizeSse2, decodeCachedSse2, decodeStreaming<decodeBlocksSse2, 16>});
        const Cpu c = cpu();
        if (c.avx2) l.add({"avx2", decodedSizeAvx2, decodeCachedAvx2, decodeStreaming<decodeBlocksAvx2, 32>});
        if (c.avx512) {
            l.add({"avx512", decodedSizeAvx512, decodeCachedAvx512, decodeStreaming<decodeBlocksAvx512, 64>});
        }
        return l;
    }();
    return list.span();
}

const Cp1250Decoder& bestCp1250Decoder() noexcept { return cp1250Decoders().back(); }

}  // namespace kodrena::encoding::detail
