// The judge reads every word that holds a byte 80-FF four ways (CP1250,
// CP852, ISO-8859-2, Mac CE) and scores each reading where it differs from
// CP1250's: a letter counts for a reading when its word is good (its letters
// share a language, its case is a word's case and its letters stand where
// that language writes them), against it when not; a mark counts by its
// place (a quote opening or closing a word, a dash between words, nothing but
// an apostrophe or a soft hyphen inside one), a box or a control always
// against. Words beside a digit (units, numbers) are left out.
#include "encoding/judge.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "encoding/judge_letters.h"

namespace kodrena::encoding {

namespace {

using namespace letters;

// A mark's score by its place in the word, as [start, inside, end, alone].
// Inside a word only an apostrophe and a soft hyphen belong; a no-break
// space is scored there by the word before it (see mark()).
constexpr std::int8_t kMarkScore[junk + 1][4] = {
    {0, 0, 0, 0},      // lower
    {0, 0, 0, 0},      // upper
    {0, 0, 0, 0},      // caseless
    {1, -1, -1, 0},    // opening
    {-1, -1, 1, 0},    // closing
    {1, -1, 1, 0},     // either
    {0, 1, 1, 0},      // apostrophe
    {0, 0, 0, 1},      // dash
    {0, -1, 1, 1},     // ellipsis
    {0, 0, 0, 0},      // nbsp
    {-1, 1, -1, -1},   // shy
    {0, -1, 0, 0},     // symbol
    {-2, -2, -2, -2},  // junk
};

enum Place { start, inside, end, alone };

constexpr bool isDigit(unsigned char b) { return static_cast<unsigned char>(b - '0') < 10; }

constexpr Judge::Reading kFresh{kAnyLanguage, false, false, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0,
                                false,        false, false, 0,     0,     0};

// Resolves the marks waiting for what follows them: a letter came.
void letterCame(Judge::Reading& r) {
    if (!r.anyLetter) {
        r.marks = static_cast<std::int16_t>(r.marks + r.beforeStart);
        r.beforeStart = r.beforeLone = 0;
        r.anyLetter = true;
    } else {
        r.marks = static_cast<std::int16_t>(r.marks + r.afterInside);
    }
    r.afterInside = r.afterEnd = 0;
}

void mark(Judge::Reading& r, Class cls, std::uint16_t lettersBefore) {
    std::int8_t in = kMarkScore[cls][inside];
    // A no-break space after a word of a letter or two is typography (Czech
    // and Slovak keep "v", "k", "a" with the next word); after a longer one
    // it stands where a letter should.
    if (cls == nbsp) in = lettersBefore <= 2 ? 1 : -1;
    if (cls == junk) r.junk = true;
    if (!r.anyLetter) {
        r.beforeStart = static_cast<std::int16_t>(r.beforeStart + kMarkScore[cls][start]);
        r.beforeLone = static_cast<std::int16_t>(r.beforeLone + kMarkScore[cls][alone]);
    } else {
        r.afterInside = static_cast<std::int16_t>(r.afterInside + in);
        r.afterEnd = static_cast<std::int16_t>(r.afterEnd + kMarkScore[cls][end]);
    }
}

// See endWord.
constexpr std::int64_t kLostWords = 3;

constexpr bool camel(std::uint8_t first, bool upperAfter, bool lowerAfter) {
    return (first == 1 && upperAfter) || (first == 2 && upperAfter && lowerAfter);
}

}  // namespace

namespace detail {
std::span<const char32_t> codePageHigh(std::string_view name) noexcept {
    for (int p = 0; p < Judge::kPages; ++p) {
        if (name == kNames[p]) return kHigh[static_cast<std::size_t>(p)];
    }
    return {};
}
}  // namespace detail

void Judge::beginWord(unsigned char before) noexcept {
    inWord_ = true;
    wordHigh_ = false;
    afterDigit_ = isDigit(before);
    pending_ = false;
    soft_ = strip_ = lastAscii_ = false;
    asciiFirst_ = 0;
    asciiUpperAfter_ = asciiLowerAfter_ = asciiUpper_ = asciiLower_ = false;
    asciiLetters_ = 0;
    wordMixed_ = wordForeign_ = 0;
    started_ = 0;
    baseJunk_ = false;
    bases_[0] = kFresh;
}

// Page p's readings begin at the word's first byte it reads otherwise: up to
// there both are CP1250's, which counted nothing yet.
void Judge::start(std::uint8_t pages) noexcept {
    started_ |= pages;
    for (int p = 1; p < kPages; ++p) {
        if (pages >> p & 1) readings_[p] = bases_[p] = bases_[0];
    }
}

template <class F>
void Judge::forEachReading(F&& f) noexcept {
    for (int p = 1; p < kPages; ++p) {
        if (!(started_ >> p & 1)) continue;
        f(readings_[p]);
        f(bases_[p]);
    }
    f(bases_[0]);
}

void Judge::asciiLetter(unsigned char b) noexcept {
    const bool up = b < 'a';
    if (asciiLetters_ == 0) {
        asciiFirst_ = up ? 2 : 1;
    } else {
        (up ? asciiUpperAfter_ : asciiLowerAfter_) = true;
    }
    (up ? asciiUpper_ : asciiLower_) = true;
    // The word's first ASCII letter is a letter before every mark that follows.
    const bool firstLetter = asciiLetters_ == 0;
    if (asciiLetters_ < 0xFFFF) ++asciiLetters_;
    const std::uint8_t kind = asciiKind(b);
    if (strip_) {
        forEachReading([&](Reading& r) {
            if (kind & (kVowel | kI)) r.languages &= static_cast<std::uint16_t>(~r.stripNext);
            if (kind & kY) r.languages &= static_cast<std::uint16_t>(~r.stripY);
            r.stripNext = r.stripY = 0;
        });
        strip_ = false;
    }
    lastAscii_ = true;
    asciiKind_ = kind;
    if (soft_) {
        const bool front = (b | 0x20) == 'e' || (b | 0x20) == 'i' || (b | 0x20) == 'y';
        forEachReading([&](Reading& r) {
            r.misspelt |= front && r.soft;
            r.soft = false;
        });
        soft_ = false;
    }
    if (pending_ || firstLetter) {
        forEachReading(letterCame);
        pending_ = false;
    }
}

void Judge::high(unsigned char b) noexcept {
    wordHigh_ = true;
    const int i = b - 0x80;
    see(b);
    const std::uint8_t differs = kTables.differs[i];
    auto read = [&](Reading& r, const ByteInfo& info, bool counted) {
        const std::uint8_t before = lastAscii_ ? asciiKind_ : r.prevKind;
        if (info.cls > caseless) {
            r.prevKind = 0;
            r.stripNext = r.stripY = 0;
            if (counted) {
                mark(r, info.cls, static_cast<std::uint16_t>(asciiLetters_ + r.highLetters));
                pending_ = true;
            }
            return;
        }
        const bool first = !r.anyLetter && asciiLetters_ == 0;
        letterCame(r);
        r.languages &= info.languages;
        std::uint16_t never = info.kind & (kVowel | kI) ? r.stripNext : 0;
        if (info.kind & kY) never |= r.stripY;
        if (first) never |= info.notFirst;
        if (before & kVowel) never |= info.notAfterVowel;
        if (before & kAou) never |= info.notAfterAou;
        if (!(before & info.needs)) never |= info.needLanguages;
        r.languages &= static_cast<std::uint16_t>(~never);
        r.prevKind = info.kind;
        r.stripNext = info.notBeforeVowel;
        r.stripY = info.notBeforeY;
        strip_ |= (info.notBeforeVowel | info.notBeforeY) != 0;
        if (info.cls != caseless) {
            const std::uint8_t c = info.cls == upper ? 2 : 1;
            if (first) {
                r.firstHigh = true;
                r.firstCase = c;
            } else {
                (c == 2 ? r.upper : r.lower) = true;
            }
        }
        r.loneOk = info.loneOk;
        r.misspelt |= r.soft && info.front;
        r.soft = info.soft;
        soft_ |= info.soft;
        if (r.highLetters < 0xFF) ++r.highLetters;
        if (counted) ++r.letters;
    };
    if (const std::uint8_t fresh = differs & active_ & ~started_) start(fresh);
    for (int p = 1; p < kPages; ++p) {
        if (!(started_ >> p & 1)) continue;
        const bool counted = (differs >> p & 1) != 0;
        read(readings_[p], kTables.info[p][i], counted);
        read(bases_[p], kTables.info[0][i], counted);
    }
    read(bases_[0], kTables.info[0][i], false);
    baseJunk_ |= kTables.info[0][i].cls == junk;
    lastAscii_ = false;
}

void Judge::endWord(unsigned char after) noexcept {
    inWord_ = false;
    const bool nearDigit = afterDigit_ || isDigit(after);
    // A word of ASCII letters and a UTF-8 letter, read as ANSI: mixed
    // content wherever it stands.
    mixed_ += wordMixed_;
    if (!wordHigh_) return;
    auto score = [&](Reading& r, bool& good) -> int {
        if (r.anyLetter) {
            r.marks = static_cast<std::int16_t>(r.marks + r.afterEnd);
        } else {
            r.marks = static_cast<std::int16_t>(r.marks + r.beforeLone);
        }
        if (!r.anyLetter) {
            good = false;
            return r.marks;
        }
        std::uint8_t first = asciiFirst_;
        bool upperAfter = r.upper || asciiUpperAfter_, lowerAfter = r.lower || asciiLowerAfter_;
        if (r.firstHigh) {
            first = r.firstCase;
            upperAfter = r.upper || asciiUpper_;
            lowerAfter = r.lower || asciiLower_;
        }
        const bool caseBad =
            camel(first, upperAfter, lowerAfter) && !camel(asciiFirst_, asciiUpperAfter_, asciiLowerAfter_);
        // One letter alone is a word in Hungarian only (ő).
        const bool lone = asciiLetters_ == 0 && r.highLetters == 1 && !r.loneOk;
        good = r.languages != 0 && !caseBad && !lone && !r.junk && !r.misspelt;
        return r.marks + (good ? r.letters : -r.letters);
    };
    bool baseGood = false;
    for (int p = 1; p < kPages; ++p) {
        // A page that read the word as CP1250 does scores as CP1250 does.
        if (!(started_ >> p & 1)) continue;
        bool good = false;
        const int s = score(readings_[p], good);
        const int t = score(bases_[p], baseGood);
        if (nearDigit) continue;
        if (readings_[p].letters > 0 || bases_[p].letters > 0) {
            // Which languages the good words the two read otherwise are of.
            auto of = [](WordLanguages& w, const Reading& r) {
                ++w[9];
                for (int l = 0; l < 9; ++l) w[static_cast<std::size_t>(l)] += r.languages >> l & 1;
            };
            if (good) of(wordLanguages_[p][0], readings_[p]);
            if (baseGood) of(wordLanguages_[p][1], bases_[p]);
        }
        if (s == t) continue;
        Tally& tally = tallies_[p];
        tally.score += s;
        tally.base += t;
        ++(s > t ? tally.wins : tally.losses);
        // A page that has lost kLostWords more words than twice those it
        // won is not the text's; it is weighed no further.
        if (tally.losses >= kLostWords + 2 * tally.wins) active_ &= static_cast<std::uint8_t>(~(1u << p));
    }
    bases_[0].junk = baseJunk_;
    score(bases_[0], baseGood);
    if (bases_[0].anyLetter && baseGood) foreign_ += wordForeign_;
    ++words_;
}

// Follows the content as UTF-8 would read it, for a letter that a whole
// sequence makes inside a word.
void Judge::sequenceByte(unsigned char b) noexcept {
    if (done_ != 0) {
        if (doneAfterLetter_ || isAsciiLetter(b)) {
            if (done_ & 1) ++wordMixed_;
            // The case rule holds only where the word ends or a capital follows.
            if ((done_ & 2) || ((done_ & 4) && !(isAsciiLetter(b) && b >= 'a'))) ++wordForeign_;
        }
        done_ = 0;
    }
    if (need_ > 0) {
        if (b >= lo_ && b <= hi_) {
            cp_ = cp_ << 6 | (b & 0x3F);
            lo_ = 0x80;
            hi_ = 0xBF;
            if (--need_ == 0) {
                const ByteInfo info = cp_ >= 0xC0 && cp_ < 0x180 ? kLatinLetters[cp_ - 0xC0] : ByteInfo{};
                done_ = 0;
                if (info.cls <= caseless && info.languages != 0 && info.languages != BL) {
                    done_ = 1;
                    // Lower case after two capitals ("PAMÄŤ" is C4 8D, "č"):
                    // no word is written so.
                    if (info.cls == lower && seqAfterUpper2_) done_ |= 4;
                } else if ((cp_ >= 0x0100 && cp_ < 0x02B0 && (cp_ < 0x0218 || cp_ > 0x021B)) ||
                           (cp_ >= 0x0370 && cp_ < 0x2000) || (cp_ >= 0x2E80 && cp_ < 0xD800) ||
                           (cp_ >= 0xF900 && cp_ < 0xFE00)) {
                    // Latin and IPA letters of no language here, then the
                    // other scripts (Greek to Arabic and on, East Asia), but
                    // not the combining marks of decomposed text nor
                    // punctuation and symbols.
                    done_ = 2;
                } else if (cp_ >= 0x0300 && cp_ < 0x0370 && !combinesWith(cp_, base_)) {
                    // A combining mark that no letter of decomposed
                    // Central European text has, or not over this letter.
                    done_ = 2;
                }
                doneAfterLetter_ = seqAfterLetter_;
            }
            return;
        }
        need_ = 0;
    }
    if (b >= 0xC2 && b <= 0xF4) {
        need_ = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        cp_ = b & (b < 0xE0 ? 0x1F : b < 0xF0 ? 0x0F : 0x07);
        lo_ = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        hi_ = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        seqAfterLetter_ = isAsciiLetter(previous_);
        base_ = previous_;
        seqAfterUpper2_ =
            isAsciiLetter(previous_) && previous_ < 'a' && isAsciiLetter(previous2_) && previous2_ < 'a';
    }
}

void Judge::walk(const unsigned char* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (need_ != 0 || done_ != 0 || b >= 0xC2) sequenceByte(b);
        if (b >= 0x80) {
            if (!inWord_) beginWord(previous_);
            high(b);
        } else if (isAsciiLetter(b)) {
            if (!inWord_) beginWord(previous_);
            asciiLetter(b);
        } else if (inWord_) {
            endWord(b);
        }
        previous2_ = previous_;
        previous_ = b;
    }
}

// Letters of the content, as page p reads it, that the language most of
// them belong to does not have: a text is written in one language.
std::int64_t Judge::misfits(int p) const noexcept {
    std::int64_t total = 0, most = 0;
    std::int64_t in[9] = {};
    forEachSeen([&](std::size_t i) {
        const ByteInfo& info = kTables.info[p][i];
        if (info.cls > caseless) return;
        total += seen_[i];
        for (unsigned m = info.languages & 0x1FF; m != 0; m &= m - 1) in[std::countr_zero(m)] += seen_[i];
    });
    for (const std::int64_t n : in) most = std::max(most, n);
    return total - most;
}

// Good words page p (or, with base, CP1250) reads where the two differ that
// are not of the language most of them are of.
std::int64_t Judge::wordMisfits(int p, bool base) const noexcept {
    const WordLanguages& w = wordLanguages_[static_cast<std::size_t>(p)][base ? 1 : 0];
    // A text is in one of these languages, not in "others".
    std::int32_t most = 0;
    for (int l = 0; l < 9; ++l) {
        if (l != 7) most = std::max(most, w[static_cast<std::size_t>(l)]);
    }
    return w[9] - most;
}

// Guillemets of the content, as page p reads it, that no other closes or
// opens: real quotes come in pairs, whichever way a language turns them.
std::int64_t Judge::unpaired(int p) const noexcept {
    std::int64_t left = 0, right = 0, singleLeft = 0, singleRight = 0;
    forEachSeen([&](std::size_t i) {
        const char32_t c = kHigh[static_cast<std::size_t>(p)][i];
        left += c == U'«' ? seen_[i] : 0;
        right += c == U'»' ? seen_[i] : 0;
        singleLeft += c == U'‹' ? seen_[i] : 0;
        singleRight += c == U'›' ? seen_[i] : 0;
    });
    return std::abs(left - right) + std::abs(singleLeft - singleRight);
}

template <class F>
void Judge::forEachSeen(F&& f) const noexcept {
    for (std::size_t w = 0; w < 2; ++w) {
        for (std::uint64_t bits = seenBits_[w]; bits != 0; bits &= bits - 1) {
            f(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
        }
    }
}

Verdict Judge::verdict(const TextScan& scan) const noexcept {
    // A word or a sequence left open ends with the content.
    if (inWord_ || need_ != 0 || done_ != 0) {
        Judge end = *this;
        end.walk(reinterpret_cast<const unsigned char*>(" "), 1);
        return end.verdict(scan);
    }
    const Judge& end = *this;
    const Encoding classified = scan.encoding;
    if (classified == Encoding::UTF8) {
        if (end.foreign_ > 0) return {Verdict::Kind::utf8LooksCp1250, {}, 0};
        return {};
    }
    if (classified != Encoding::ANSI) return {};
    if (end.mixed_ >= kMixedLetters) return {Verdict::Kind::mixedUtf8, {}, 0};
    int best = 0;
    std::int64_t bestMargin = 0;
    const std::int64_t misfits0 = end.misfits(0), unpaired0 = end.unpaired(0);
    for (int p = 1; p < kPages; ++p) {
        if (!(end.active_ >> p & 1)) continue;
        const Tally& t = end.tallies_[p];
        // Quotes left unpaired that the page reads otherwise, beyond one a
        // cut could leave, count as words won.
        const std::int64_t quotes = std::max<std::int64_t>(0, unpaired0 - end.unpaired(p) - 1);
        // Letters and words that fit the text's language better count as
        // words won; a word of another language, as a word lost.
        const std::int64_t words = end.wordMisfits(p, true) - end.wordMisfits(p, false);
        const std::int64_t margin = t.score - t.base + (misfits0 - end.misfits(p)) + quotes + 2 * words;
        const std::int64_t won = t.wins + std::max<std::int64_t>(0, misfits0 - end.misfits(p)) + quotes +
                                 std::max<std::int64_t>(0, words);
        if (margin >= 3 && won >= 2 && t.losses * 4 <= won && margin > bestMargin) {
            best = p;
            bestMargin = margin;
        }
    }
    if (best != 0) return {Verdict::Kind::otherCodePage, kNames[best], 0};
    if (scan.undefined > 0) return {Verdict::Kind::undefinedBytes, {}, static_cast<std::int64_t>(scan.undefined)};
    return {};
}

}  // namespace kodrena::encoding
