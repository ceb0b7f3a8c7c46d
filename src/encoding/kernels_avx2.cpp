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

// kBinaryByNibble looked up 128 bytes a step.
BinaryScan binaryAvx2(const unsigned char* data, std::size_t size) noexcept {
    const __m256i table = _mm256_broadcastsi128_si256(load16(kBinaryByNibble));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0, undefined = 0;
    for (; size - i >= 128; i += 128) {
        __m256i any = zero, c1 = zero;
        for (std::size_t b = 0; b < 128; b += 32) {
            const __m256i v = load32(data + i + b);
            // 80-9F, where the undefined bytes are: below A0 taken as signed.
            c1 = _mm256_or_si256(c1, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xA0)), v));
            const __m256i index = _mm256_adds_epu8(v, _mm256_set1_epi8(0x60));
            any = _mm256_or_si256(any, _mm256_and_si256(_mm256_shuffle_epi8(table, index), index));
        }
        if (!_mm256_testz_si256(any, any)) return {true, 0};
        if (_mm256_movemask_epi8(c1) == 0) continue;
        // As undefinedLanes, 32 bytes wide.
        __m256i counts = zero;
        for (std::size_t b = 0; b < 128; b += 32) {
            const __m256i x = _mm256_xor_si256(load32(data + i + b), _mm256_set1_epi8(static_cast<char>(0x80)));
            const __m256i eights =
                _mm256_andnot_si256(_mm256_cmpeq_epi8(x, zero),
                                    _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xE7))), zero));
            const __m256i ones = _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xFD))),
                                                   _mm256_set1_epi8(1));
            counts = _mm256_sub_epi8(counts, _mm256_or_si256(eights, ones));
        }
        const __m256i sums = _mm256_sad_epu8(counts, zero);
        undefined += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                              _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    }
    return withTail(undefined, binarySse2(data + i, size - i));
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

namespace {

// The decoder below handles 32 bytes a block without a branch per byte:
// each byte becomes a unit of one or two UTF-8 bytes, laid out two bytes a
// unit, and a byte shuffle per eight units drops the unused places. The
// tables come from cp1250Table and are checked against it at compile time.
//
// A byte above 7F is looked up in a 128-entry table (eight shuffles, one per
// high nibble) that gives the six low bits of its last UTF-8 byte and a
// class; the class, with the byte's row group (80-8F, 90-9F, A0-BF, C0-FF),
// gives the first byte and, for three-byte forms, the second. A three-byte
// form does not fit its unit: it lends its last byte to the next unit, which
// has room when that byte is ASCII. Where it is not, the block goes byte by
// byte: rare, since these are punctuation (in the benchmark's prose, an
// opening quote before an accented letter, in one block of 170).
constexpr unsigned rowGroup(unsigned byte) { return byte < 0x90 ? 0 : byte < 0xA0 ? 1 : byte < 0xC0 ? 2 : 3; }

struct DecodeTables {
    // Each 16-entry table twice, for the two lanes of a shuffle.
    alignas(32) unsigned char rows[8][32];   // by low nibble, one per high nibble 8-F: low six bits | class << 6
    alignas(32) unsigned char group[32];     // by high nibble: row group << 2; 80 for ASCII, which then looks up 0
    alignas(32) unsigned char first[32];     // by row group << 2 | class
    alignas(32) unsigned char second[32];    // the same, for three-byte forms
    alignas(32) unsigned char three[32];     // by low nibble: FF where 8x and 9x take three bytes
    alignas(32) unsigned char splat[5][32];  // 80, 03, 0F, 3F, 60 in every byte
    alignas(16) unsigned char compact[256][16];  // by which of eight units take two bytes
};
enum Splat { k80, k03, k0F, k3F, k60 };

constexpr DecodeTables makeDecodeTables() {
    DecodeTables t{};
    unsigned char firsts[4][4] = {}, seconds[4][4] = {};
    unsigned classes[4] = {};
    // Two-byte forms first, so that class 0, which ASCII bytes end up in, never takes three.
    for (unsigned length = 2; length <= 3; ++length) {
        for (unsigned b = 0x80; b < 0x100; ++b) {
            const Utf8Sequence& s = cp1250Table[b];
            if (s.length != length) continue;
            const auto first = static_cast<unsigned char>(s.bytes[0]);
            const auto second = length == 3 ? static_cast<unsigned char>(s.bytes[1]) : 0;
            const unsigned g = rowGroup(b);
            unsigned c = 0;
            while (c < classes[g] && !(firsts[g][c] == first && seconds[g][c] == second)) ++c;
            if (c == 4) throw "more than four classes in a row group";
            if (c == classes[g]) {
                firsts[g][c] = first;
                seconds[g][c] = second;
                ++classes[g];
            }
            const auto entry = static_cast<unsigned char>((s.bytes[length - 1] & 0x3F) | c << 6);
            t.rows[(b >> 4) - 8][b & 15] = t.rows[(b >> 4) - 8][16 + (b & 15)] = entry;
        }
    }
    for (unsigned i = 0; i < 16; ++i) {
        t.group[i] = t.group[16 + i] = static_cast<unsigned char>(i < 8 ? 0x80 : rowGroup(i << 4) << 2);
        t.first[i] = t.first[16 + i] = firsts[i >> 2][i & 3];
        t.second[i] = t.second[16 + i] = seconds[i >> 2][i & 3];
        if ((cp1250Table[0x80 + i].length == 3) != (cp1250Table[0x90 + i].length == 3)) throw "8x and 9x differ";
        t.three[i] = t.three[16 + i] = cp1250Table[0x80 + i].length == 3 ? 0xFF : 0;
    }
    constexpr unsigned char splats[] = {0x80, 0x03, 0x0F, 0x3F, 0x60};
    for (unsigned k = 0; k < 5; ++k) {
        for (unsigned i = 0; i < 32; ++i) t.splat[k][i] = splats[k];
    }
    // Units hold the first byte, then the second; one that takes one byte gives its second place.
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned at = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (mask >> j & 1) t.compact[mask][at++] = static_cast<unsigned char>(2 * j);
            t.compact[mask][at++] = static_cast<unsigned char>(2 * j + 1);
        }
        while (at < 16) t.compact[mask][at++] = 0x80;
    }
    return t;
}
alignas(64) constexpr DecodeTables kDecodeTables = makeDecodeTables();

// What the lookups give for each byte above 7F, worked out as the kernel does.
constexpr bool decodeTablesMatch(const DecodeTables& t) {
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const unsigned entry = t.rows[(b >> 4) - 8][b & 15];
        const unsigned index = (entry >> 6) | t.group[b >> 4];
        const bool three = t.three[b & 15] != 0 && b < 0xA0;
        const unsigned char last = static_cast<unsigned char>((entry & 0x3F) | 0x80);
        const Utf8Sequence& s = cp1250Table[b];
        const bool same = three ? s.length == 3 && t.first[index] == static_cast<unsigned char>(s.bytes[0]) &&
                                      t.second[index] == static_cast<unsigned char>(s.bytes[1]) &&
                                      last == static_cast<unsigned char>(s.bytes[2])
                                : s.length == 2 && t.first[index] == static_cast<unsigned char>(s.bytes[0]) &&
                                      last == static_cast<unsigned char>(s.bytes[1]);
        if (!same) return false;
    }
    return true;
}
static_assert(decodeTablesMatch(kDecodeTables));

// Read through a volatile, so that the compiler keeps loading the constants
// from the table instead of building each one from immediates.
const DecodeTables* const volatile decodeTables = &kDecodeTables;

}  // namespace

// 32 bytes a block while 128 are left, the rest by decodeSse2. Each 16-byte
// store holds the output of eight units, eight bytes or more, so it reaches
// at most eight bytes past the output of its block.
//
// Loads after stores wait here for the stores' addresses, and those depend
// on the bytes, through the units that take two bytes. So the next 64 bytes
// are loaded before the stores of the current ones, and those units are
// found for both blocks of the 64 before the first block's stores, from the
// bytes themselves rather than from the lookups.
char* decodeAvx2(const unsigned char* data, std::size_t size, char* out) noexcept {
    if (size < 128) return decodeSse2(data, size, out);
    const DecodeTables& t = *decodeTables;
    auto table = [](const unsigned char* row) { return load32(row); };

    struct Block {
        __m256i x;
        __m256i v;      // bytes above 7F as 00-7F, ASCII as 80-FF, which the shuffles turn to 0
        __m256i three;  // FF where the byte takes three UTF-8 bytes
        std::uint32_t high, lenders;
    };
    auto look = [&](__m256i x) {
        Block b;
        b.x = x;
        b.v = _mm256_xor_si256(x, table(t.splat[k80]));
        // Adding 60 with saturation keeps the low nibble of 80-9F and sets the top bit of the others.
        b.three = _mm256_shuffle_epi8(table(t.three), _mm256_adds_epu8(b.v, table(t.splat[k60])));
        b.high = static_cast<std::uint32_t>(_mm256_movemask_epi8(b.x));
        b.lenders = static_cast<std::uint32_t>(_mm256_movemask_epi8(b.three));
        return b;
    };

    std::size_t i = 0;
    char* o = out;
    unsigned lent = 0;  // 1 when the byte before the block lent its last UTF-8 byte to the block's first unit
    __m256i lentBefore = _mm256_setzero_si256();  // the previous block's lent bytes

    auto decode = [&](const unsigned char* p, const Block& b) {
        const std::uint32_t borrowers = b.lenders << 1 | lent;
        if ((b.high & borrowers) != 0) [[unlikely]] {
            if (lent != 0) *o++ = cp1250Table[p[-1]].bytes[2];
            o = decodeScalar(p, 32, o);
            lent = 0;
            lentBefore = _mm256_setzero_si256();
            return;
        }
        // Bits 6, 5, 4 of v in the top bit, to pick among the eight rows.
        const __m256i v = b.v;
        const __m256i bit6 = _mm256_add_epi8(v, v), bit5 = _mm256_add_epi8(bit6, bit6);
        const __m256i bit4 = _mm256_add_epi8(bit5, bit5);
        auto row = [&](unsigned k) { return _mm256_shuffle_epi8(table(t.rows[k]), v); };
        const __m256i r01 = _mm256_blendv_epi8(row(0), row(1), bit4), r23 = _mm256_blendv_epi8(row(2), row(3), bit4);
        const __m256i r45 = _mm256_blendv_epi8(row(4), row(5), bit4), r67 = _mm256_blendv_epi8(row(6), row(7), bit4);
        const __m256i entry =
            _mm256_blendv_epi8(_mm256_blendv_epi8(r01, r23, bit5), _mm256_blendv_epi8(r45, r67, bit5), bit6);
        const __m256i nibble = _mm256_and_si256(_mm256_srli_epi16(b.x, 4), table(t.splat[k0F]));
        const __m256i index = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(entry, 6), table(t.splat[k03])),
                                              _mm256_shuffle_epi8(table(t.group), nibble));
        const __m256i first = _mm256_shuffle_epi8(table(t.first), index);  // 0 for ASCII
        const __m256i second = _mm256_shuffle_epi8(table(t.second), index);
        const __m256i last = _mm256_or_si256(_mm256_and_si256(entry, table(t.splat[k3F])), table(t.splat[k80]));
        const __m256i lends = _mm256_and_si256(last, b.three);
        const __m256i borrowed = _mm256_alignr_epi8(lends, _mm256_permute2x128_si256(lentBefore, lends, 0x21), 15);
        const __m256i unitFirst = _mm256_or_si256(first, borrowed);
        const __m256i unitSecond = _mm256_blendv_epi8(b.x, _mm256_blendv_epi8(last, second, b.three), b.x);

        const std::uint64_t twoByte = b.high | borrowers;
        const __m256i u0 = _mm256_unpacklo_epi8(unitFirst, unitSecond);  // units 0-7, 16-23
        const __m256i u1 = _mm256_unpackhi_epi8(unitFirst, unitSecond);  // units 8-15, 24-31
        const unsigned char* c = t.compact[0];
        const __m256i shuffle02 = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(c + (twoByte << 4 & 0xFF0))),
                                                          load16(c + (twoByte >> 12 & 0xFF0)), 1);
        const __m256i shuffle13 = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(c + (twoByte >> 4 & 0xFF0))),
                                                          load16(c + (twoByte >> 20 & 0xFF0)), 1);
        const __m256i out02 = _mm256_shuffle_epi8(u0, shuffle02), out13 = _mm256_shuffle_epi8(u1, shuffle13);
        store16(o, _mm256_castsi256_si128(out02));
        store16(o + 8 + __builtin_popcountll(twoByte & 0xFF), _mm256_castsi256_si128(out13));
        store16(o + 16 + __builtin_popcountll(twoByte & 0xFFFF), _mm256_extracti128_si256(out02, 1));
        store16(o + 24 + __builtin_popcountll(twoByte & 0xFFFFFF), _mm256_extracti128_si256(out13, 1));
        o += 32 + __builtin_popcountll(twoByte);
        lent = b.lenders >> 31;
        lentBefore = lends;
    };

    __m256i a = load32(data + i), b = load32(data + i + 32);
    for (;;) {
        const __m256i nextA = load32(data + i + 64), nextB = load32(data + i + 96);
        if ((static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(a, b))) | lent) == 0) {
            store32(o, a);
            store32(o + 32, b);
            o += 64;
            lentBefore = _mm256_setzero_si256();
        } else {
            const Block blockA = look(a), blockB = look(b);
            decode(data + i, blockA);
            decode(data + i + 32, blockB);
        }
        i += 64;
        if (size - i < 128) break;
        a = nextA;
        b = nextB;
    }
    if (lent != 0) *o++ = cp1250Table[data[i - 1]].bytes[2];
    return decodeSse2(data + i, size - i, o);
}

}  // namespace kodrena::encoding::detail
