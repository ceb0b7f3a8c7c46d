// The SSSE3 kernel: table validation (kernels_x86.h), 16 bytes a block.
#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {

// scanGroups calls group once per kGroup bytes, then finish, then failed; error, previous and
// previousIncomplete carry state from each block and group to the next.
struct Ssse3Checker {
    static constexpr std::size_t kGroup = 256;

    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i previousIncomplete = _mm_setzero_si128();

    static __m128i highNibble(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
    static __m128i lookup(const unsigned char* table, __m128i index) {
        return _mm_shuffle_epi8(load16(table), index);
    }

    void block(__m128i input) {
        // With shift 15, each lane gets the byte before it, and lane 0 gets the last byte of
        // previous; shifts 14 and 13 give the bytes two and three back.
        const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
        const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
        const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
        // The three nibble lookups are ANDed, so a bit survives only where all three tables set it
        // for that byte and the one before.
        const __m128i special =
            _mm_and_si128(_mm_and_si128(lookup(kByte1High, highNibble(prev1)),
                                        lookup(kByte1Low, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
                          lookup(kByte2High, highNibble(input)));
        // High bit set where the byte must be the third or fourth of a sequence.
        const __m128i must23 =
            _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80)),
                         _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80))));
        // Worked: prev2 = E2 gives E2 - 60 = 82, high bit set; prev2 = C3 gives 63, clear; prev3
        // needs F0 or above in the same way.
        const __m128i must23High = _mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80)));
        // The XOR keeps bit 7 only where must23High and special disagree, and it keeps special's
        // other bits; error keeps every bit once set.
        error = _mm_or_si128(error, _mm_xor_si128(must23High, special));
        previous = input;
    }

    template <bool kNul>
    bool group(const unsigned char* p) {
        __m128i any = _mm_setzero_si128();
        // least starts at FF, so after the min a lane is 0 only if some block had a NUL there.
        __m128i least = _mm_set1_epi8(-1);
        for (std::size_t k = 0; k < kGroup; k += 16) {
            const __m128i v = load16(p + k);
            any = _mm_or_si128(any, v);
            if constexpr (kNul) least = _mm_min_epu8(least, v);
        }
        // An all-ASCII group can only go wrong through a sequence left open by the group before
        // it, so that is folded into error here.
        if (_mm_movemask_epi8(any) == 0) {
            error = _mm_or_si128(error, previousIncomplete);
            previousIncomplete = _mm_setzero_si128();
            // The last block becomes previous, so the next group's first block sees its true
            // predecessors.
            previous = load16(p + kGroup - 16);
        } else {
            for (std::size_t k = 0; k < kGroup; k += 16) block(load16(p + k));
            // Saturating subtraction of the table from the last block leaves a lane non-zero only
            // where its byte exceeds the entry; it is checked only after an all-ASCII group or at
            // finish.
            previousIncomplete = _mm_subs_epu8(previous, load16(kIncompleteAbove + 16));
        }
        __m128i attention = error;
        if constexpr (kNul) attention = _mm_or_si128(attention, _mm_cmpeq_epi8(least, _mm_setzero_si128()));
        // All 16 lanes compare equal to zero (mask FFFF) only when nothing needs attention.
        return _mm_movemask_epi8(_mm_cmpeq_epi8(attention, _mm_setzero_si128())) != 0xFFFF;
    }

    // No bytes follow the input, so a sequence still open at the end is an error.
    void finish() { error = _mm_or_si128(error, previousIncomplete); }
    bool failed() const { return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF; }
};

}  // namespace

bool validateSsse3(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Ssse3Checker, false>(data, size).wellFormed;
}

Utf8Scan scanSsse3(const unsigned char* data, std::size_t size) noexcept {
    return scanGroups<Ssse3Checker, true>(data, size);
}

// kBinaryByNibble looked up 64 bytes a step.
BinaryScan binarySsse3(const unsigned char* data, std::size_t size) noexcept {
    const __m128i table = load16(kBinaryByNibble);
    std::size_t i = 0, undefined = 0;
    for (; size - i >= 64; i += 64) {
        __m128i any = _mm_setzero_si128(), c1 = _mm_setzero_si128();
        for (std::size_t b = 0; b < 64; b += 16) {
            const __m128i v = load16(data + i + b);
            c1 = _mm_or_si128(c1, _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xA0))));
            // Adding 60 with saturation maps 00-1F to 60-7F and sends every other byte to 80 or
            // above, where the shuffle gives 0. E.g. 1B becomes 7B, takes entry B, and the AND
            // with 7B keeps only the entry's bits that are also set in the index.
            const __m128i index = _mm_adds_epu8(v, _mm_set1_epi8(0x60));
            any = _mm_or_si128(any, _mm_and_si128(_mm_shuffle_epi8(table, index), index));
        }
        // Any non-zero lane is a binary byte.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return {true, 0};
        if (_mm_movemask_epi8(c1) != 0) undefined += undefinedIn64(data + i);
    }
    // The fewer than 64 bytes left go to binaryScalar, combined with the count by withTail.
    return withTail(undefined, binaryScalar(data + i, size - i));
}

}  // namespace kodrena::encoding::detail
