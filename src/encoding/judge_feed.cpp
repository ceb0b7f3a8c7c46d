// How the parts of a content reach the judge's words: between words it
// passes over ASCII eight bytes at a time; a word begins at most 64 letters
// before its first byte 80-FF, which may have come at the end of the part
// before; once the content is known ANSI, a word no page still weighed reads
// otherwise is only counted; and once the readings have settled, the rest is
// only searched for UTF-8 letters.
#include "encoding/judge.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "encoding/judge_letters.h"

namespace kodrena::encoding {

namespace {

using namespace letters;

// A word is read from at most this many letters before its first byte 80-FF.
constexpr std::size_t kWordLetters = 64;

}  // namespace

void Judge::count(const unsigned char* p, std::size_t n) noexcept {
    // GCC's vectors: SSE2 on x86-64, plain code elsewhere.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    auto load = [p](std::size_t at) {
        Bytes v;
        std::memcpy(&v, p + at, 16);
        return v;
    };
    auto any = [](Bytes v) {
        std::uint64_t half[2];
        std::memcpy(half, &v, 16);
        return (half[0] | half[1]) != 0;
    };
    // The bytes before the part are the last two of the one before it.
    auto at = [&](std::ptrdiff_t k) -> unsigned char {
        return k >= 0 ? p[k] : k == -1 ? previous_ : previous2_;
    };
    // A two-byte form of U+00C0-U+017F whose lead byte is at k, with a
    // letter beside it; one whose next byte is in the next part waits for it.
    auto letter = [&](std::ptrdiff_t k) {
        const unsigned char lead = at(k);
        if (lead < 0xC3 || lead > 0xC5 || k + 1 >= static_cast<std::ptrdiff_t>(n) || (p[k + 1] & 0xC0) != 0x80)
            return;
        const ByteInfo& info = kLatinLetters[((lead & 0x1F) << 6 | (p[k + 1] & 0x3F)) - 0xC0];
        if (info.cls > caseless || info.languages == 0) return;
        if (isAsciiLetter(at(k - 1))) {
            ++mixed_;
        } else if (k + 2 < static_cast<std::ptrdiff_t>(n)) {
            mixed_ += isAsciiLetter(p[k + 2]);
        } else {
            letterWaits_ = true;
        }
    };
    if (n == 0) return;
    if (letterWaits_) mixed_ += isAsciiLetter(p[0]);
    letterWaits_ = false;
    letter(-1);
    std::size_t i = 0;
    for (; n - i >= 64 && mixed_ < kMixedLetters; i += 64) {
        const Bytes a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
        auto lead = [](Bytes v) { return reinterpret_cast<Bytes>(static_cast<Bytes>(v - 0xC3) <= 2); };
        if (!any(lead(a) | lead(b) | lead(c) | lead(d))) continue;
        for (std::size_t k = i; k < i + 64; ++k) letter(static_cast<std::ptrdiff_t>(k));
    }
    for (; i < n && mixed_ < kMixedLetters; ++i) letter(static_cast<std::ptrdiff_t>(i));
}

void Judge::know(Encoding classified) noexcept {
    if (classified == Encoding::ANSI) utf8Possible_ = false;
    if (classified == Encoding::UTF8) {
        // Only the CP1250 reading of its words is asked for.
        ansiPossible_ = false;
        active_ = 0;
    }
}

void Judge::feed(std::string_view part) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    const std::size_t n = part.size();
    std::size_t i = 0;
    while (i < n) {
        if (words_ >= kSettledWords && !inWord_ && need_ == 0 && done_ == 0) {
            if (ansiPossible_ && mixed_ < kMixedLetters) count(p + i, n - i);
            remember(p, n);
            return;
        }
        if (inWord_ || need_ != 0 || done_ != 0) {
            // On to the byte that ends the word, and that byte.
            std::size_t e = i;
            while (e < n && (p[e] >= 0x80 || isAsciiLetter(p[e]))) ++e;
            e = std::min(e + 1, n);
            walk(p + i, e - i);
            i = e;
            continue;
        }
        // Between words: on to the next byte 80-FF, eight bytes at a time.
        std::size_t j = i;
        while (n - j >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + j, 8);
            if (const std::uint64_t high = w & 0x8080808080808080u) {
                if constexpr (std::endian::native == std::endian::little) j += static_cast<std::size_t>(std::countr_zero(high)) / 8;
                break;
            }
            j += 8;
        }
        while (j < n && p[j] < 0x80) ++j;
        if (j == n) {
            carry(p, i, n);
            return;
        }
        if (const std::size_t e = utf8Possible_ ? 0 : passOver(p, j, n)) {
            remember(p, e);
            i = e;
            continue;
        }
        // The word around it begins with the letters before it, at most 64,
        // which may have come at the end of the part before.
        std::size_t k = j;
        while (k > i && j - k < kWordLetters && isAsciiLetter(p[k - 1])) --k;
        if (k == 0 && j < kWordLetters && carried_ > 0) {
            const std::size_t take = std::min(carried_, kWordLetters - j);
            const std::size_t from = sizeof carry_ - take;
            previous_ = carry_[from - 1];
            previous2_ = carry_[from - 2];
            walk(carry_ + from, take);
        } else {
            if (k > 0) previous_ = p[k - 1];
            if (k > 1) previous2_ = p[k - 2];
        }
        carried_ = 0;
        i = k;
        walk(p + i, j + 1 - i);
        i = j + 1;
    }
}

// The letters a part ends with may begin a word that the next part goes on
// with: the last 64 of them are kept, with the two bytes before them, at the
// end of carry_.
void Judge::carry(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
    std::size_t k = n;
    while (k > i && n - k < kWordLetters && isAsciiLetter(p[k - 1])) --k;
    const std::size_t letters = n - k;
    unsigned char next[sizeof carry_];
    if (k == 0 && carried_ > 0) {
        // All letters, going on from those carried (so fewer than 64 here).
        std::copy(carry_ + letters, carry_ + sizeof carry_, next);
        std::copy(p, p + n, next + sizeof next - letters);
        carried_ = std::min(kWordLetters, carried_ + letters);
    } else {
        std::copy(p + k, p + n, next + sizeof next - letters);
        const std::size_t at = sizeof next - letters;
        next[at - 1] = k >= 1 ? p[k - 1] : previous_;
        next[at - 2] = k >= 2 ? p[k - 2] : k == 1 ? previous_ : previous2_;
        carried_ = letters;
    }
    std::copy(next, next + sizeof next, carry_);
    remember(p, n);
}

// The two bytes before p + end, which the next word or part may look back at.
void Judge::remember(const unsigned char* p, std::size_t end) noexcept {
    previous2_ = end >= 2 ? p[end - 2] : previous_;
    previous_ = p[end - 1];
}

// A word no page still weighed reads otherwise, with no UTF-8 sequence in
// it, is only counted: weighing it would change no tally. Returns where it
// ends, or 0 when it must be weighed (or the part may end inside it).
std::size_t Judge::passOver(const unsigned char* p, std::size_t j, std::size_t n) noexcept {
    std::size_t e = j;
    bool weigh = false;
    for (; e < n && (p[e] >= 0x80 || isAsciiLetter(p[e])); ++e) {
        if (p[e] < 0x80) continue;
        const bool sequence = p[e] >= 0xC2 && p[e] <= 0xF4 && e + 1 < n && (p[e + 1] & 0xC0) == 0x80;
        if ((weigh = (kTables.differs[p[e] - 0x80] & active_) != 0 || sequence)) break;
        see(p[e]);
    }
    if (weigh || e == n) {
        // To be weighed after all, which sees its bytes again.
        for (std::size_t k = j; k < e; ++k) {
            if (p[k] >= 0x80) unsee(p[k]);
        }
        return 0;
    }
    ++words_;
    carried_ = 0;
    return e;
}

}  // namespace kodrena::encoding
