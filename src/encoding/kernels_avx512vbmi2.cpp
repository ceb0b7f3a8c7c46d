// The AVX-512 code page decoder and size pass, which need VBMI and VBMI2
// beside AVX-512BW: 64 bytes a step. Byte permutes across the whole
// register look up the UTF-8 bytes of all 64 at once, the sequences are laid
// out at a fixed width per byte, and a byte compress squeezes out the unused
// places. BMI2's pdep spreads the input's masks to say which places each
// piece keeps.
#include <algorithm>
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

alignas(64) constexpr std::array<unsigned char, 64> kIota = [] {
    std::array<unsigned char, 64> t{};
    for (std::size_t i = 0; i < 64; ++i) t[i] = static_cast<unsigned char>(i);
    return t;
}();

// How many bytes more than one each of bytes 80-FF decodes to.
alignas(64) constexpr std::array<unsigned char, 128> kExtra = [] {
    std::array<unsigned char, 128> t{};
    for (std::size_t b = 0; b < 128; ++b) t[b] = static_cast<unsigned char>(cp1250Table[0x80 + b].length - 1);
    return t;
}();

// How far ahead of the decoding the input is asked for.
constexpr std::ptrdiff_t kPrefetch = 2048;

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
    // Bytes 80-FF decode to one or two bytes more than they take: a lookup
    // gives each its extra, added up in byte counters, four blocks a step
    // in counters of their own, and summed into words once the counters
    // could overflow. Backwards, so that the decoding after it finds the
    // start still in the cache.
    const HighTable extra(kExtra);
    auto extraOf = [&](const unsigned char* p) {
        const __m512i v = load64(p);
        return _mm512_maskz_permutex2var_epi8(_mm512_movepi8_mask(v), extra.low, v, extra.high);
    };
    constexpr std::size_t kStep = 256, kMostSteps = 127;  // 127 * 2 fits in a byte
    const __m512i zero = _mm512_setzero_si512();
    __m512i sums = zero;
    std::size_t i = size;
    while (i >= kStep) {
        __m512i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (std::size_t n = std::min(i / kStep, kMostSteps); n > 0; --n) {
            i -= kStep;
            prefetchAt(data + i, -2048);
            prefetchAt(data + i, -2048 + 64);
            prefetchAt(data + i, -2048 + 128);
            prefetchAt(data + i, -2048 + 192);
            c0 = _mm512_add_epi8(c0, extraOf(data + i));
            c1 = _mm512_add_epi8(c1, extraOf(data + i + 64));
            c2 = _mm512_add_epi8(c2, extraOf(data + i + 128));
            c3 = _mm512_add_epi8(c3, extraOf(data + i + 192));
        }
        const __m512i c = _mm512_add_epi64(_mm512_add_epi64(_mm512_sad_epu8(c0, zero), _mm512_sad_epu8(c1, zero)),
                                           _mm512_add_epi64(_mm512_sad_epu8(c2, zero), _mm512_sad_epu8(c3, zero)));
        sums = _mm512_add_epi64(sums, c);
    }
    for (; i >= 64; i -= 64) sums = _mm512_add_epi64(sums, _mm512_sad_epu8(extraOf(data + i - 64), zero));
    // (Not _mm512_reduce_add_epi64: GCC 12 warns inside it.)
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, sums);
    std::size_t total = size - i;
    for (const std::uint64_t lane : lanes) total += static_cast<std::size_t>(lane);
    return total + decodedSizeAvx2(data, i);
}

namespace {

// The decoder of one 64-byte block, its tables in registers for as long as
// it lives. A block goes out in pieces: halves when each of its three-byte
// forms (if any) follows an ASCII byte, else three pieces of 21 and the last
// byte by itself. Each piece is one 64-byte store that reaches at most 43
// bytes past the piece's output, so the stores of a block stay within 64
// bytes past its output, which is at most 192 bytes.
//
// How many bytes a piece gives comes from the masks of the input bytes
// (above 7F, three bytes) in general registers, and for halves so do the
// places to keep, spread out with pdep: counting the mask register of the
// kept places, and for halves testing the laid-out bytes, took a good third
// longer per block here.
class BlockDecoder {
public:
    BlockDecoder()
        : plane0_(kPlane0), plane1_(kPlane1), plane2_(kPlane2),
          pair0_(load64(kPairSource.data())), pair1_(load64(kPairSource.data() + 64)),
          triple0_(load64(kTripleSource.data())), triple1_(load64(kTripleSource.data() + 64)),
          triple2_(load64(kTripleSource.data() + 128)),
          next_(_mm512_add_epi8(load64(kIota.data()), _mm512_set1_epi8(1))) {}

    // The 64 bytes v from p, with `high` their bytes above 7F, written at o;
    // returns the end. An ASCII block goes in halves like the rest: slower
    // by itself, but text whose blocks are now ASCII, now not, then runs
    // without a branch that guesses wrong.
    char* decode(const unsigned char* p, __m512i v, std::uint64_t high, char* o) const {
        // ASCII stays; the other places of ASCII bytes are dropped.
        const __mmask64 highMask = _cvtu64_mask64(high);
        const __m512i b0 = _mm512_mask2_permutex2var_epi8(plane0_.low, v, highMask, plane0_.high);
        const __m512i b1 = _mm512_permutex2var_epi8(plane1_.low, v, plane1_.high);
        const std::uint64_t three =
            _cvtmask64_u64(_mm512_cmpge_epu8_mask(b0, _mm512_set1_epi8(static_cast<char>(0xE0))));
        if ((three & (high << 1 | 1)) == 0) {
            // Halves, also when a three-byte form follows an ASCII byte
            // (as dashes and quotes nearly always do): its lead takes the
            // unused second place of that byte, its other two the pair of
            // its own. Done whether or not there is one, so that text that
            // has some in every other block runs without a branch between.
            const __mmask64 threeMask = _cvtu64_mask64(three);
            const __m512i b2 = _mm512_maskz_permutex2var_epi8(threeMask, plane2_.low, v, plane2_.high);
            const __m512i firsts = _mm512_mask_mov_epi8(b0, threeMask, b1);
            const __m512i seconds = _mm512_mask_permutexvar_epi8(_mm512_mask_mov_epi8(b1, threeMask, b2),
                                                                 _cvtu64_mask64(three >> 1), next_, b0);
            const std::uint64_t longer = high | three >> 1;
            const auto low = static_cast<std::uint32_t>(longer), upper = static_cast<std::uint32_t>(longer >> 32);
            o = put(o, _mm512_permutex2var_epi8(firsts, pair0_, seconds), kFirsts2 | _pdep_u64(low, kSeconds2),
                    32 + _mm_popcnt_u32(low));
            return put(o, _mm512_permutex2var_epi8(firsts, pair1_, seconds), kFirsts2 | _pdep_u64(upper, kSeconds2),
                       32 + _mm_popcnt_u32(upper));
        }
        // Here the places to keep are the non-zero ones (bytes after the first
        // are never 0, ASCII's are made 0) and the first of each three, which
        // measured faster than spreading two masks with pdep for each piece.
        const __m512i b1z = _mm512_maskz_mov_epi8(highMask, b1);
        const __m512i b2 = _mm512_maskz_permutex2var_epi8(highMask, plane2_.low, v, plane2_.high);
        auto spread3 = [&](__m512i triple, unsigned at) {
            const std::uint64_t h = high >> at & kPiece3, t = three >> at & kPiece3;
            const __m512i first2 = _mm512_permutex2var_epi8(b0, triple, b1z);
            const __m512i spread = _mm512_mask_permutexvar_epi8(first2, kThirds3, triple, b2);
            const __mmask64 keep = _kor_mask64(_mm512_test_epi8_mask(spread, spread), kFirsts3);
            store64(o, _mm512_maskz_compress_epi8(keep, spread));
            o += 21 + _mm_popcnt_u64(h) + _mm_popcnt_u64(t);
        };
        spread3(triple0_, 0);
        spread3(triple1_, 21);
        spread3(triple2_, 42);
        // The 64th byte by itself.
        const Utf8Sequence& last = cp1250Table[p[63]];
        std::memcpy(o, &last, sizeof last);
        return o + last.length;
    }

private:
    static constexpr std::uint64_t kFirsts2 = 0x5555555555555555;  // the first place of each pair
    static constexpr std::uint64_t kSeconds2 = kFirsts2 << 1;
    static constexpr std::uint64_t kFirsts3 = 0x1249249249249249;  // bits 0, 3, ... 60
    static constexpr std::uint64_t kSeconds3 = kFirsts3 << 1;
    static constexpr std::uint64_t kThirds3 = kFirsts3 << 2;
    static constexpr std::uint64_t kPiece3 = (std::uint64_t{1} << 21) - 1;

    static char* put(char* o, __m512i spread, std::uint64_t keep, std::size_t length) {
        store64(o, _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), spread));
        return o + length;
    }

    HighTable plane0_, plane1_, plane2_;
    __m512i pair0_, pair1_, triple0_, triple1_, triple2_;
    __m512i next_;  // byte i + 1 at place i
};

}  // namespace

// Blocks while 128 bytes are left, so that the block stores stay within the
// room the rest of the output needs; the rest by decodeAvx2.
char* decodeAvx512(const unsigned char* data, std::size_t size, char* out) noexcept {
    const BlockDecoder decoder;
    std::size_t i = 0;
    for (; size - i >= 128; i += 64) {
        // Ahead of the hardware's own fetching, which falls behind once the
        // blocks take more than a store each.
        prefetchAt(data + i, kPrefetch);
        const __m512i v = load64(data + i);
        out = decoder.decode(data + i, v, _cvtmask64_u64(_mm512_movepi8_mask(v)), out);
    }
    return decodeAvx2(data + i, size - i, out);
}

}  // namespace kodrena::encoding::detail
