// The AVX2 kernels: table validation (kernels_x86.h) 32 bytes a block, and
// the code page decoder and size pass 32 bytes a step.
#include <algorithm>

#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {


__m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

struct Avx2Checker {
    static constexpr std::size_t kGroup = 256;

    __m256i error;
    __m256i previous;
    __m256i previousIncomplete;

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
        // High bit set where the byte must be the third or fourth of a sequence.
        const __m256i must23 =
            _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80)),
                            _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        const __m256i must23High = _mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must23High, special));
        previous = input;
    }

    template <bool kNul>
    bool group(const unsigned char* p) {
        __m256i v[kGroup / 32];
        for (std::size_t k = 0; k < kGroup / 32; ++k) v[k] = load32(p + 32 * k);
        __m256i any = v[0], least = v[0];
        for (std::size_t k = 1; k < kGroup / 32; ++k) {
            any = _mm256_or_si256(any, v[k]);
            if constexpr (kNul) least = _mm256_min_epu8(least, v[k]);
        }
        if (_mm256_movemask_epi8(any) == 0) {
            error = _mm256_or_si256(error, previousIncomplete);
            previousIncomplete = _mm256_setzero_si256();
            previous = v[kGroup / 32 - 1];
        } else {
            for (const __m256i& input : v) block(input);
            previousIncomplete = _mm256_subs_epu8(previous, load32(kIncompleteAbove));
        }
        __m256i attention = error;
        if constexpr (kNul) {
            attention = _mm256_or_si256(attention, _mm256_cmpeq_epi8(least, _mm256_setzero_si256()));
        }
        return !_mm256_testz_si256(attention, attention);
    }

    void finish() { error = _mm256_or_si256(error, previousIncomplete); }
    bool failed() const { return !_mm256_testz_si256(error, error); }
};

__m256i minusExtraBytes(__m256i b) {
    const __m256i low = _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
    const __m256i nonAscii = _mm256_cmpgt_epi8(_mm256_setzero_si256(), b);
    const __m256i c1 = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xA0)), b);
    const __m256i threeLow = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(10), low),
                                             _mm256_cmpeq_epi8(low, _mm256_set1_epi8(11)));
    return _mm256_add_epi8(nonAscii, _mm256_and_si256(c1, threeLow));
}

}  // namespace

bool validateAvx2(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Avx2Checker, false>(data, size).wellFormed;
}

Utf8Scan scanAvx2(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Avx2Checker, true>(data, size);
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

}  // namespace kodrena::encoding::detail
