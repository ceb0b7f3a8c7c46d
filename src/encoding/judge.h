#pragma once
// Warnings about a file's content: whether its bytes look like another
// Central European code page, hold bytes code page 1250 leaves undefined, mix
// UTF-8 into code page 1250 text, or are UTF-8 only by chance. The verdict
// never changes the classification nor the conversion; it is what the user
// is told beside them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "encoding/encoding.h"

namespace kodrena::encoding {

// A warning about a file's content; the conversion itself never changes.
struct Verdict {
    enum class Kind { none, otherCodePage, undefinedBytes, mixedUtf8, utf8LooksCp1250 };
    Kind kind = Kind::none;
    std::string_view codePage;   // otherCodePage: exactly "CP852", "ISO-8859-2" or "Mac CE"
    std::int64_t undefined = 0;  // undefinedBytes: how many bytes CP1250 leaves undefined (81 83 88 90 98)
};

// Reads each word that holds bytes 80-FF as each code page would, and weighs
// which reading gives letters of the Central European languages where a text
// has letters, and marks where a text has marks. Fed the same parts as
// TextScanner, in order, cut anywhere; keeps only small counts, and passes
// over ASCII between such words without looking at each byte.
class Judge {
public:
    // The readings weighed: CP1250 and the three pages a warning can name.
    static constexpr int kPages = 4;

    // Takes the next part of the content.
    void feed(std::string_view part) noexcept;
    // The content's class, once the scanner knows it: ANSI as soon as it
    // meets a sequence UTF-8 never has, UTF8 at the end. From there on only
    // what content of that class is warned about is weighed, which is faster.
    void know(Encoding classified) noexcept;
    // The warning for the content fed so far, as the scanner found it: its
    // class (UTF8BOM content gets none) and its undefined bytes. At most one:
    // for ANSI a mixed UTF-8 part first, then another code page, then
    // undefined bytes; for UTF8 only utf8LooksCp1250.
    [[nodiscard]] Verdict verdict(const TextScan& scan) const noexcept;

    // What the reading of page 1-3 scored against CP1250's over the bytes the
    // two read differently, for tests and the measurement.
    struct Tally {
        std::int64_t score = 0;   // the page's reading
        std::int64_t base = 0;    // CP1250's reading of the same bytes
        std::int64_t wins = 0;    // words the page reads better
        std::int64_t losses = 0;  // words it reads worse
    };
    [[nodiscard]] const Tally& tally(int page) const noexcept {
        return tallies_[static_cast<std::size_t>(page)];
    }
    // Letters page `page` reads that do not belong to the language most of its letters belong to.
    [[nodiscard]] std::int64_t misfits(int page) const noexcept;
    // Good words page `page` (or CP1250, with `base`) reads where the two
    // differ, that are not of the language most of them are of.
    [[nodiscard]] std::int64_t wordMisfits(int page, bool base) const noexcept;
    // Guillemets page `page` reads that no other of the content pairs with.
    [[nodiscard]] std::int64_t unpaired(int page) const noexcept;

    // One word as one code page reads it (the details are judge.cpp's).
    struct Reading {
        std::uint16_t languages;
        bool anyLetter, firstHigh, upper, lower, loneOk;
        std::uint8_t firstCase, highLetters;
        std::int16_t letters, marks, beforeStart, beforeLone, afterInside, afterEnd;
        bool junk, soft, misspelt;
        std::uint8_t prevKind;    // the kind of the letter the byte before made (judge_letters.h), 0 if none
        std::uint16_t stripNext;  // languages the last letter leaves if a vowel follows it
        std::uint16_t stripY;     // and if y or ý does
    };

private:
    // Past this many words that hold bytes 80-FF the readings have said what
    // they will say (on the test corpus as many decide as well as 4,096 did),
    // and the rest of the content is only searched for UTF-8 letters, until
    // there are enough to call it mixed. Weighing a word costs far more than
    // reading it, and a tree of sources is mostly such words.
    static constexpr std::int64_t kSettledWords = 32;
    static constexpr std::int64_t kMixedLetters = 2;

    void beginWord(unsigned char before) noexcept;
    void start(std::uint8_t pages) noexcept;
    template <class F>
    void forEachReading(F&& f) noexcept;
    void asciiLetter(unsigned char b) noexcept;
    void high(unsigned char b) noexcept;
    void endWord(unsigned char after) noexcept;
    void sequenceByte(unsigned char b) noexcept;
    void walk(const unsigned char* p, std::size_t n) noexcept;
    std::size_t passOver(const unsigned char* p, std::size_t j, std::size_t n) noexcept;
    void count(const unsigned char* p, std::size_t n) noexcept;

    std::array<Tally, kPages> tallies_{};
    // Per page, for its reading and CP1250's: good words of each language, then all.
    using WordLanguages = std::array<std::int32_t, 10>;
    std::array<std::array<WordLanguages, 2>, kPages> wordLanguages_{};
    // readings_[p] is page p's reading, bases_[p] CP1250's over the bytes
    // page p reads otherwise (p = 1..3), both from the word's first such
    // byte on (started_); bases_[0] is CP1250's, counting nothing, and
    // baseJunk_ whether it holds a byte CP1250 leaves undefined.
    std::array<Reading, kPages> readings_{}, bases_{};
    std::uint8_t started_ = 0;
    bool baseJunk_ = false;
    // The pages still weighed (bit p); one that keeps losing words leaves.
    std::uint8_t active_ = 0b1110;
    bool utf8Possible_ = true, ansiPossible_ = true;
    bool inWord_ = false;
    bool wordHigh_ = false;
    bool afterDigit_ = false;
    bool pending_ = false;
    bool soft_ = false;       // some reading's last letter is one of ď ť ň ľ
    bool strip_ = false;      // some reading's last letter takes no vowel after it
    bool lastAscii_ = false;  // the byte before is an ASCII letter, of this kind
    std::uint8_t asciiKind_ = 0;
    std::uint8_t asciiFirst_ = 0;
    bool asciiUpperAfter_ = false, asciiLowerAfter_ = false, asciiUpper_ = false, asciiLower_ = false;
    std::uint16_t asciiLetters_ = 0;
    std::int64_t words_ = 0;  // words weighed; past a limit the readings are settled
    unsigned char previous_ = ' ', previous2_ = ' ';
    // The letters the last part ended with (carried_ of them, at most 64)
    // and the two bytes before them, at the end of carry_.
    unsigned char carry_[66] = {};
    std::size_t carried_ = 0;
    void carry(const unsigned char* p, std::size_t i, std::size_t n) noexcept;
    void remember(const unsigned char* p, std::size_t end) noexcept;
    // How often each byte 80-FF came inside a word, and which came at all.
    std::array<std::int64_t, 128> seen_{};
    std::uint64_t seenBits_[2] = {};
    void see(unsigned char b) noexcept {
        const unsigned i = b - 0x80u;
        ++seen_[i];
        seenBits_[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
    void unsee(unsigned char b) noexcept { --seen_[b - 0x80u]; }
    template <class F>
    void forEachSeen(F&& f) const noexcept;
    // UTF-8 letters inside words: of these languages (ANSI content mixed
    // with UTF-8), and of other scripts where CP1250 reads a good word.
    std::int64_t mixed_ = 0, foreign_ = 0;
    bool letterWaits_ = false;  // counting: a UTF-8 letter that a letter in the next part puts in a word
    std::int16_t wordMixed_ = 0, wordForeign_ = 0;
    // The UTF-8 sequence being read: bytes still wanted, the code point so
    // far, the range its next byte must be in, and whether a letter came
    // right before it. done_ holds a whole one until the byte after it.
    std::uint8_t need_ = 0, lo_ = 0x80, hi_ = 0xBF;
    char32_t cp_ = 0;
    bool seqAfterLetter_ = false;
    unsigned char base_ = 0;       // the byte before the sequence
    bool seqAfterUpper2_ = false;  // two capitals before it
    std::uint8_t done_ = 0;        // 1: a letter of these languages; 2: one no word here has there
    bool doneAfterLetter_ = false;
};

namespace detail {
// Code points of bytes 80-FF in "CP852", "ISO-8859-2" and "Mac CE", written
// from the published tables, and "CP1250"; empty for any other name.
std::span<const char32_t> codePageHigh(std::string_view name) noexcept;
}  // namespace detail

}  // namespace kodrena::encoding
