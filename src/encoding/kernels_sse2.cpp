// The SSE2 kernels: part of x86-64, so always there, and the fallbacks of
// the wider ones for the last bytes of an input. The streaming decoders of
// SSE2 and AVX2 live here too: they move whole lines with SSE2 and call the
// set's block decoder for the rest.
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
char* decodeStreamingWith(const unsigned char* data, std::size_t size, char* out) noexcept {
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


char* decodeStreamingSse2(const unsigned char* data, std::size_t size, char* out) noexcept {
    return decodeStreamingWith<decodeBlocksSse2, 16>(data, size, out);
}

char* decodeStreamingAvx2(const unsigned char* data, std::size_t size, char* out) noexcept {
    return decodeStreamingWith<decodeBlocksAvx2, 32>(data, size, out);
}
}  // namespace kodrena::encoding::detail
