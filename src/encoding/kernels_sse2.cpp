// The SSE2 kernels: part of x86-64, so always there, and the fallbacks of
// the wider ones for the last bytes of an input.
#include <algorithm>

#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {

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

// Validation skips ASCII blocks and walks the others sequence by sequence;
// with kNul, a NUL byte ends it.
template <bool kNul>
Utf8Scan scanBlocks(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = 0;
    while (size - i >= 16) {
        const __m128i v = load16(data + i);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
        if constexpr (kNul) mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        if (mask == 0) {
            i += 16;
            continue;
        }
        // The last sequence may run past the block; the next block starts after it.
        const std::size_t end = i + 16;
        i += __builtin_ctz(mask);
        while (i < end) {
            if (kNul && data[i] == 0) return {true, true};
            const std::size_t length = utf8SequenceLength(data + i, size - i);
            if (length == 0) return {false, kNul && std::memchr(data + i, 0, size - i) != nullptr};
            i += length;
        }
    }
    if constexpr (kNul) {
        return scanScalar(data + i, size - i);
    } else {
        return {validateScalar(data + i, size - i), false};
    }
}

}  // namespace

bool validateSse2(const unsigned char* data, std::size_t size) noexcept {
    return scanBlocks<false>(data, size).wellFormed;
}

Utf8Scan scanSse2(const unsigned char* data, std::size_t size) noexcept { return scanBlocks<true>(data, size); }

// Without a byte shuffle: below 20, and neither 09-0D nor 1A 1B.
BinaryScan binarySse2(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = 0, undefined = 0;
    for (; size - i >= 64; i += 64) {
        __m128i any = _mm_setzero_si128(), c1 = _mm_setzero_si128();
        for (std::size_t b = 0; b < 64; b += 16) {
            const __m128i v = load16(data + i + b);
            c1 = _mm_or_si128(c1, _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xA0))));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
            const __m128i fromTab = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
            const __m128i spacing = _mm_cmpeq_epi8(_mm_min_epu8(fromTab, _mm_set1_epi8(4)), fromTab);
            const __m128i subEsc = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x1B));
            any = _mm_or_si128(any, _mm_andnot_si128(_mm_or_si128(spacing, subEsc), control));
        }
        if (_mm_movemask_epi8(any) != 0) return {true, 0};
        if (_mm_movemask_epi8(c1) != 0) undefined += undefinedIn64(data + i);
    }
    return withTail(undefined, binaryScalar(data + i, size - i));
}

// Summed from the end backwards, so that decoding, which follows from the
// start, finds the start of a large input still in the caches. Going
// backwards the hardware fetches ahead less eagerly, so the size passes ask
// for the lines some way ahead.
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

// 16 bytes a block while 32 are left. An ASCII block is one store; in the
// others each run of ASCII is one store and each other byte one four-byte
// store of its table entry. Stores reach up to 16 bytes past the output so
// far, into room the following bytes fill; with 32 input bytes left,
// decoding them needs at least that room.
char* decodeSse2(const unsigned char* data, std::size_t size, char* out) noexcept {
    std::size_t i = 0;
    char* o = out;
    while (size - i >= 32) {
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
    return decodeScalar(data + i, size - i, o);
}

}  // namespace kodrena::encoding::detail
