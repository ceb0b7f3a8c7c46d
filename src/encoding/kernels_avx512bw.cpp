// The AVX-512BW kernel: table validation (kernels_x86.h), 64 bytes a block.
// Only AVX-512F and BW here, so that it runs where the decoder's VBMI does not.
#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {

__m512i load64(const void* p) { return _mm512_loadu_si512(p); }
// 16 bytes in each lane. (The masked form: GCC 12 warns of the plain one's
// deliberately undefined operand.)
__m512i broadcast16(const void* p) { return _mm512_maskz_broadcast_i32x4(0xFFFF, load16(p)); }

struct Avx512Checker {
    static constexpr std::size_t kGroup = 256;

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
        // High bit set where the byte must be the third or fourth of a sequence.
        const __m512i must23 =
            _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(0xE0 - 0x80)),
                            _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        const __m512i must23High = _mm512_and_si512(must23, _mm512_set1_epi8(static_cast<char>(0x80)));
        error = _mm512_or_si512(error, _mm512_xor_si512(must23High, special));
        previous = input;
    }

    template <bool kNul>
    bool group(const unsigned char* p) {
        __m512i v[kGroup / 64];
        for (std::size_t k = 0; k < kGroup / 64; ++k) {
            // Ahead of the hardware's own fetching, which falls behind here.
            prefetchAt(p + 64 * k, 2048);
            v[k] = load64(p + 64 * k);
        }
        __m512i any = v[0], least = v[0];
        for (std::size_t k = 1; k < kGroup / 64; ++k) {
            any = _mm512_or_si512(any, v[k]);
            if constexpr (kNul) least = _mm512_min_epu8(least, v[k]);
        }
        if (_mm512_movepi8_mask(any) == 0) {
            error = _mm512_or_si512(error, previousIncomplete);
            previousIncomplete = _mm512_setzero_si512();
            previous = v[kGroup / 64 - 1];
        } else {
            for (const __m512i& input : v) block(input);
            // Only the last three bytes can start a sequence that runs past the block.
            previousIncomplete =
                _mm512_maskz_subs_epu8(__mmask64{0xE} << 60, previous, broadcast16(kIncompleteAbove + 16));
        }
        bool attention = _mm512_test_epi64_mask(error, error) != 0;
        if constexpr (kNul) attention |= _mm512_testn_epi8_mask(least, least) != 0;
        return attention;
    }

    void finish() { error = _mm512_or_si512(error, previousIncomplete); }
    bool failed() const { return _mm512_test_epi64_mask(error, error) != 0; }
};

}  // namespace

bool validateAvx512(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Avx512Checker, false>(data, size).wellFormed;
}

Utf8Scan scanAvx512(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Avx512Checker, true>(data, size);
}

}  // namespace kodrena::encoding::detail
