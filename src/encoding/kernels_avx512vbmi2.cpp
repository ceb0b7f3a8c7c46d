// The AVX-512 code page decoder and size pass, which need VBMI and VBMI2
// beside AVX-512BW: 64 bytes a step. Byte permutes across the whole
// register look up the UTF-8 bytes of all 64 at once, the sequences are laid
// out at a fixed width per byte, and a byte compress squeezes out the unused
// places.
#include <array>

#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {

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

__m512i load64(const void* p) { return _mm512_loadu_si512(p); }
void store64(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// 128-entry byte lookups: two registers, selected by bit 6 of the index.
struct HighTable {
    __m512i low, high;
    explicit HighTable(const std::array<unsigned char, 128>& t)
        : low(load64(t.data())), high(load64(t.data() + 64)) {}
};

}  // namespace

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

}  // namespace kodrena::encoding::detail
