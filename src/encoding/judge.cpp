// The judge reads every word that holds a byte 80-FF four ways (CP1250,
// CP852, ISO-8859-2, Mac CE) and scores each reading where it differs from
// CP1250's: a letter counts for a reading when its word is good (its letters
// share a language and its case is a word's case), against it when not; a
// mark counts by its place (a quote opening or closing a word, a dash between
// words, nothing but an apostrophe or a soft hyphen inside one), a box or a
// control always against. Words beside a digit (units, numbers) are left out.
#include "encoding/judge.h"

#include <algorithm>
#include <cstring>

#include "encoding/kernels.h"

namespace kodrena::encoding {

namespace {

// Languages a letter is written in: hu cs sk pl, hr (and sl), ro, de,
// others of the Latin script, and the Baltic letters only Mac CE has.
enum : std::uint16_t {
    HU = 1,
    CS = 2,
    SK = 4,
    PL = 8,
    HR = 16,
    RO = 32,
    DE = 64,
    OT = 128,
    BL = 256,
    kAnyLanguage = 0x1FF,
};

enum Class : std::uint8_t {
    lower,
    upper,
    caseless,  // ß
    opening,   // „ ‚
    closing,   // ”
    either,    // “ ‘ « » ‹ ›: opening in one language, closing in another
    apostrophe,
    dash,
    ellipsis,
    nbsp,
    shy,
    symbol,
    junk,  // boxes, blocks, controls, undefined bytes
};

struct Letter {
    char32_t lower, upper;
    std::uint16_t languages;
};
// clang-format off
constexpr Letter kLetters[] = {
    {U'á', U'Á', HU | CS | SK | OT}, {U'â', U'Â', RO | OT}, {U'ă', U'Ă', RO}, {U'ä', U'Ä', SK | DE},
    {U'ĺ', U'Ĺ', SK}, {U'ć', U'Ć', PL | HR}, {U'ç', U'Ç', OT}, {U'č', U'Č', CS | SK | HR},
    {U'é', U'É', HU | CS | SK | OT}, {U'ę', U'Ę', PL}, {U'ë', U'Ë', OT}, {U'ě', U'Ě', CS},
    {U'í', U'Í', HU | CS | SK}, {U'î', U'Î', RO | OT}, {U'ď', U'Ď', CS | SK}, {U'đ', U'Đ', HR},
    {U'ń', U'Ń', PL}, {U'ň', U'Ň', CS | SK}, {U'ó', U'Ó', HU | CS | SK | PL}, {U'ô', U'Ô', SK | OT},
    {U'ő', U'Ő', HU}, {U'ö', U'Ö', HU | DE}, {U'ř', U'Ř', CS}, {U'ů', U'Ů', CS},
    {U'ú', U'Ú', HU | CS | SK}, {U'ű', U'Ű', HU}, {U'ü', U'Ü', HU | DE}, {U'ý', U'Ý', CS | SK},
    {U'ţ', U'Ţ', RO}, {U'ş', U'Ş', RO | OT}, {U'ŕ', U'Ŕ', SK}, {U'š', U'Š', CS | SK | HR},
    {U'ś', U'Ś', PL}, {U'ť', U'Ť', CS | SK}, {U'ž', U'Ž', CS | SK | HR | PL}, {U'ź', U'Ź', PL},
    {U'ł', U'Ł', PL}, {U'ą', U'Ą', PL}, {U'ľ', U'Ľ', SK}, {U'ż', U'Ż', PL},
    {U'õ', U'Õ', OT}, {U'ā', U'Ā', BL}, {U'ē', U'Ē', BL}, {U'ė', U'Ė', BL}, {U'ģ', U'Ģ', BL},
    {U'į', U'Į', BL}, {U'ī', U'Ī', BL}, {U'ķ', U'Ķ', BL}, {U'ļ', U'Ļ', BL}, {U'ņ', U'Ņ', BL},
    {U'ō', U'Ō', BL}, {U'ŗ', U'Ŗ', BL}, {U'ū', U'Ū', BL}, {U'ų', U'Ų', BL},
};

// Bytes 80-FF of the other pages.
constexpr std::array<char32_t, 128> kCp852{
    U'Ç', U'ü', U'é', U'â', U'ä', U'ů', U'ć', U'ç', U'ł', U'ë', U'Ő', U'ő', U'î', U'Ź', U'Ä', U'Ć',  // 80
    U'É', U'Ĺ', U'ĺ', U'ô', U'ö', U'Ľ', U'ľ', U'Ś', U'ś', U'Ö', U'Ü', U'Ť', U'ť', U'Ł', U'×', U'č',  // 90
    U'á', U'í', U'ó', U'ú', U'Ą', U'ą', U'Ž', U'ž', U'Ę', U'ę', U'¬', U'ź', U'Č', U'ş', U'«', U'»',  // A0
    U'░', U'▒', U'▓', U'│', U'┤', U'Á', U'Â', U'Ě', U'Ş', U'╣', U'║', U'╗', U'╝', U'Ż', U'ż', U'┐',  // B0
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'Ă', U'ă', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'¤',  // C0
    U'đ', U'Đ', U'Ď', U'Ë', U'ď', U'Ň', U'Í', U'Î', U'ě', U'┘', U'┌', U'█', U'▄', U'Ţ', U'Ů', U'▀',  // D0
    U'Ó', U'ß', U'Ô', U'Ń', U'ń', U'ň', U'Š', U'š', U'Ŕ', U'Ú', U'ŕ', U'Ű', U'ý', U'Ý', U'ţ', U'´',  // E0
    U'\u00AD', U'˝', U'˛', U'ˇ', U'˘', U'§', U'÷', U'¸', U'°', U'¨', U'˙', U'ű', U'Ř', U'ř', U'■', U'\u00A0',  // F0
};
constexpr std::array<char32_t, 128> kIso8859_2{
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // 80: C1 controls
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    U'\u00A0', U'Ą', U'˘', U'Ł', U'¤', U'Ľ', U'Ś', U'§', U'¨', U'Š', U'Ş', U'Ť', U'Ź', U'\u00AD', U'Ž', U'Ż',  // A0
    U'°', U'ą', U'˛', U'ł', U'´', U'ľ', U'ś', U'ˇ', U'¸', U'š', U'ş', U'ť', U'ź', U'˝', U'ž', U'ż',  // B0
    U'Ŕ', U'Á', U'Â', U'Ă', U'Ä', U'Ĺ', U'Ć', U'Ç', U'Č', U'É', U'Ę', U'Ë', U'Ě', U'Í', U'Î', U'Ď',  // C0
    U'Đ', U'Ń', U'Ň', U'Ó', U'Ô', U'Ő', U'Ö', U'×', U'Ř', U'Ů', U'Ú', U'Ű', U'Ü', U'Ý', U'Ţ', U'ß',  // D0
    U'ŕ', U'á', U'â', U'ă', U'ä', U'ĺ', U'ć', U'ç', U'č', U'é', U'ę', U'ë', U'ě', U'í', U'î', U'ď',  // E0
    U'đ', U'ń', U'ň', U'ó', U'ô', U'ő', U'ö', U'÷', U'ř', U'ů', U'ú', U'ű', U'ü', U'ý', U'ţ', U'˙',  // F0
};
constexpr std::array<char32_t, 128> kMacCe{
    U'Ä', U'Ā', U'ā', U'É', U'Ą', U'Ö', U'Ü', U'á', U'ą', U'Č', U'ä', U'č', U'Ć', U'ć', U'é', U'Ź',  // 80
    U'ź', U'Ď', U'í', U'ď', U'Ē', U'ē', U'Ė', U'ó', U'ė', U'ô', U'ö', U'õ', U'ú', U'Ě', U'ě', U'ü',  // 90
    U'†', U'°', U'Ę', U'£', U'§', U'•', U'¶', U'ß', U'®', U'©', U'™', U'ę', U'¨', U'≠', U'ģ', U'Į',  // A0
    U'į', U'Ī', U'≤', U'≥', U'ī', U'Ķ', U'∂', U'∑', U'ł', U'Ļ', U'ļ', U'Ľ', U'ľ', U'Ĺ', U'ĺ', U'Ņ',  // B0
    U'ņ', U'Ń', U'¬', U'√', U'ń', U'Ň', U'∆', U'«', U'»', U'…', U'\u00A0', U'ň', U'Ő', U'Õ', U'ő', U'Ō',  // C0
    U'–', U'—', U'“', U'”', U'‘', U'’', U'÷', U'◊', U'ō', U'Ŕ', U'ŕ', U'Ř', U'‹', U'›', U'ř', U'Ŗ',  // D0
    U'ŗ', U'Š', U'‚', U'„', U'š', U'Ś', U'ś', U'Á', U'Ť', U'ť', U'Í', U'Ž', U'ž', U'Ū', U'Ó', U'Ô',  // E0
    U'ū', U'Ů', U'Ú', U'ů', U'Ű', U'ű', U'Ų', U'ų', U'Ý', U'ý', U'ķ', U'Ż', U'Ł', U'ż', U'Ģ', U'ˇ',  // F0
};
// clang-format on

struct ByteInfo {
    Class cls = junk;
    std::uint16_t languages = 0;
    bool loneOk = false;  // a word of one letter: Hungarian ő
    bool soft = false;    // ď ť ň ľ: Czech and Slovak never write them before e or i
    bool front = false;   // é í ě, which they never follow
};

constexpr ByteInfo classify(char32_t c) {
    for (const Letter& l : kLetters) {
        if (c == l.lower || c == l.upper) {
            const char32_t low = l.lower;
            return {c == l.lower ? lower : upper, l.languages, low == U'ő',
                    low == U'ď' || low == U'ť' || low == U'ň' || low == U'ľ',
                    low == U'é' || low == U'í' || low == U'ě'};
        }
    }
    switch (c) {
        case U'ß':
            return {caseless, DE};
        case U'„':
        case U'‚':
            return {opening};
        case U'”':
            return {closing};
        case U'“':
        case U'‘':
        case U'«':
        case U'»':
        case U'‹':
        case U'›':
            return {either};
        case U'’':
        case U'´':
            return {apostrophe};
        case U'–':
        case U'—':
            return {dash};
        case U'…':
            return {ellipsis};
        case 0xA0:
            return {nbsp};
        case 0xAD:
            return {shy};
        default:
            break;
    }
    if (c < 0xA0 || c == 0xFFFD || (c >= 0x2500 && c <= 0x25A0)) return {junk};
    return {symbol};
}

constexpr std::array<std::span<const char32_t, 128>, Judge::kPages> kHigh{
    std::span<const char32_t, 128>(detail::cp1250High), std::span<const char32_t, 128>(kCp852),
    std::span<const char32_t, 128>(kIso8859_2), std::span<const char32_t, 128>(kMacCe)};
constexpr std::string_view kNames[Judge::kPages] = {"CP1250", "CP852", "ISO-8859-2", "Mac CE"};

// What classify() says of U+00C0-U+017F, the letters UTF-8 writes in two
// bytes that mixed content shows.
constexpr std::array<ByteInfo, 0xC0> kLatinLetters = [] {
    std::array<ByteInfo, 0xC0> t{};
    for (char32_t c = 0xC0; c < 0x180; ++c) t[c - 0xC0] = classify(c);
    return t;
}();

struct Tables {
    ByteInfo info[Judge::kPages][128];
    std::uint8_t differs[128];  // bit p: page p reads the byte otherwise than CP1250
};
constexpr Tables kTables = [] {
    Tables t{};
    for (int p = 0; p < Judge::kPages; ++p) {
        for (int i = 0; i < 128; ++i) t.info[p][i] = classify(kHigh[p][i]);
    }
    for (int i = 0; i < 128; ++i) {
        for (int p = 1; p < Judge::kPages; ++p) {
            if (kHigh[p][i] != kHigh[0][i]) t.differs[i] |= static_cast<std::uint8_t>(1 << p);
        }
    }
    return t;
}();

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

constexpr bool isAsciiLetter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
constexpr bool isDigit(unsigned char b) { return static_cast<unsigned char>(b - '0') < 10; }
constexpr bool isUndefined(unsigned char b) {
    return b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
}

// Whether decomposed text of these languages puts the combining mark over
// the letter: acute, grave, circumflex, tilde, macron, breve, dot, diaeresis,
// double acute, comma below, cedilla and ogonek over any; the ring only over
// u and a; the caron only over the letters that take it.
constexpr bool combinesWith(char32_t mark, unsigned char letter) {
    if (!isAsciiLetter(letter)) return false;
    const unsigned char l = letter | 0x20;
    switch (mark) {
        case 0x0300:
        case 0x0301:
        case 0x0302:
        case 0x0303:
        case 0x0304:
        case 0x0306:
        case 0x0307:
        case 0x0308:
        case 0x030B:
        case 0x0326:
        case 0x0327:
        case 0x0328:
            return true;
        case 0x030A:
            return l == 'u' || l == 'a';
        case 0x030C:
            return std::string_view("cdelnrstz").find(static_cast<char>(l)) != std::string_view::npos;
        default:
            return false;
    }
}

constexpr Judge::Reading kFresh{kAnyLanguage, false, false, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0,
                                false,        false, false};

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
    soft_ = false;
    asciiFirst_ = 0;
    asciiUpperAfter_ = asciiLowerAfter_ = asciiUpper_ = asciiLower_ = false;
    asciiLetters_ = 0;
    wordMixed_ = wordForeign_ = 0;
    for (int p = 1; p < kPages; ++p) readings_[p] = bases_[p] = kFresh;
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
    if (soft_ && ((b | 0x20) == 'e' || (b | 0x20) == 'i')) {
        for (int p = 1; p < kPages; ++p) {
            readings_[p].misspelt |= readings_[p].soft;
            bases_[p].misspelt |= bases_[p].soft;
        }
    }
    if (soft_) {
        for (int p = 1; p < kPages; ++p) readings_[p].soft = bases_[p].soft = false;
        soft_ = false;
    }
    if (pending_ || firstLetter) {
        for (int p = 1; p < kPages; ++p) {
            letterCame(readings_[p]);
            letterCame(bases_[p]);
        }
        pending_ = false;
    }
}

void Judge::high(unsigned char b) noexcept {
    wordHigh_ = true;
    if (isUndefined(b)) ++undefined_;
    const int i = b - 0x80;
    ++seen_[static_cast<std::size_t>(i)];
    const std::uint8_t differs = kTables.differs[i];
    auto read = [&](Reading& r, const ByteInfo& info, bool counted) {
        if (info.cls > caseless) {
            if (counted) {
                mark(r, info.cls, static_cast<std::uint16_t>(asciiLetters_ + r.highLetters));
                pending_ = true;
            }
            return;
        }
        const bool first = !r.anyLetter && asciiLetters_ == 0;
        letterCame(r);
        r.languages &= info.languages;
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
    for (int p = 1; p < kPages; ++p) {
        const bool counted = (differs >> p & 1) != 0;
        read(readings_[p], kTables.info[p][i], counted);
        read(bases_[p], kTables.info[0][i], counted);
    }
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
        bool good = false;
        const int s = score(readings_[p], good);
        const int t = score(bases_[p], baseGood);
        if (nearDigit || s == t) continue;
        Tally& tally = tallies_[p];
        tally.score += s;
        tally.base += t;
        ++(s > t ? tally.wins : tally.losses);
    }
    if (bases_[1].anyLetter && baseGood) foreign_ += wordForeign_;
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

// Past this many words the readings have said what they will say, and the
// rest of the content is only counted: its undefined bytes, and UTF-8
// letters in it until there are enough to call it mixed.
constexpr std::int64_t kSettledWords = 4096;
constexpr std::int64_t kMixedLetters = 2;

void Judge::count(const unsigned char* p, std::size_t n) noexcept {
    // GCC's vectors: SSE2 on x86-64, plain code elsewhere.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    std::size_t i = 0;
    while (n - i >= 16) {
        Bytes counts{};
        const std::size_t end = i + 16 * std::min<std::size_t>((n - i) / 16, 255);
        for (; i < end; i += 16) {
            Bytes v;
            std::memcpy(&v, p + i, 16);
            // 81 83 88 90 98, less 80: 01 03 08 10 18.
            const Bytes x = v ^ 0x80;
            const Bytes undefined = ((x & 0xE7) == 0 && x != 0) | ((x & 0xFD) == 1);
            counts -= undefined;
            if (mixed_ < kMixedLetters) {
                // A lead byte of the two-byte forms of U+00C0-U+017F.
                const Bytes lead = (v >= 0xC3) & (v <= 0xC5);
                std::uint64_t any[2];
                std::memcpy(any, &lead, 16);
                if ((any[0] | any[1]) != 0) {
                    for (std::size_t k = i; k < i + 16 && k + 1 < n; ++k) {
                        if (p[k] < 0xC3 || p[k] > 0xC5 || (p[k + 1] & 0xC0) != 0x80) continue;
                        const ByteInfo& info = kLatinLetters[((p[k] & 0x1F) << 6 | (p[k + 1] & 0x3F)) - 0xC0];
                        const bool inWord =
                            (k > 0 && isAsciiLetter(p[k - 1])) || (k + 2 < n && isAsciiLetter(p[k + 2]));
                        if (info.cls <= caseless && info.languages != 0 && inWord) ++mixed_;
                    }
                }
            }
        }
        for (int k = 0; k < 16; ++k) undefined_ += counts[k];
    }
    for (; i < n; ++i) undefined_ += isUndefined(p[i]);
    previous2_ = n >= 2 ? p[n - 2] : previous_;
    if (n > 0) previous_ = p[n - 1];
}

void Judge::feed(std::string_view part) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    const std::size_t n = part.size();
    std::size_t i = 0;
    while (i < n) {
        if (words_ >= kSettledWords && !inWord_ && need_ == 0 && done_ == 0) {
            count(p + i, n - i);
            return;
        }
        if (inWord_ || need_ != 0 || done_ != 0) {
            // Byte by byte until the word and any sequence in it are over.
            while (i < n && (inWord_ || need_ != 0 || done_ != 0)) walk(p + i++, 1);
            continue;
        }
        // Between words: on to the next byte 80-FF, eight bytes at a time.
        std::size_t j = i;
        while (n - j >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + j, 8);
            if (w & 0x8080808080808080u) break;
            j += 8;
        }
        while (j < n && p[j] < 0x80) ++j;
        if (j == n) {
            // The letters the part ends with may begin a word the next one
            // goes on with.
            std::size_t k = n;
            while (k > i && n - k < 64 && isAsciiLetter(p[k - 1])) --k;
            if (k > i) previous_ = p[k - 1];
            walk(p + k, n - k);
            if (n > 0) previous_ = p[n - 1];
            return;
        }
        // The word around it begins with the letters before it.
        std::size_t k = j;
        while (k > i && j - k < 64 && isAsciiLetter(p[k - 1])) --k;
        if (k > 0) previous_ = p[k - 1];
        if (k > 1) previous2_ = p[k - 2];
        i = k;
        walk(p + i, j + 1 - i);
        i = j + 1;
    }
}

// Letters of the content, as page p reads it, that the language most of
// them belong to does not have: a text is written in one language.
std::int64_t Judge::misfits(int p) const noexcept {
    std::int64_t total = 0, most = 0;
    std::int64_t in[9] = {};
    for (std::size_t i = 0; i < 128; ++i) {
        const ByteInfo& info = kTables.info[p][i];
        if (seen_[i] == 0 || info.cls > caseless) continue;
        total += seen_[i];
        for (int l = 0; l < 9; ++l) {
            if (info.languages >> l & 1) in[l] += seen_[i];
        }
    }
    for (const std::int64_t n : in) most = std::max(most, n);
    return total - most;
}

Verdict Judge::verdict(Encoding classified) const noexcept {
    Judge end = *this;
    end.walk(reinterpret_cast<const unsigned char*>(" "), 1);
    if (classified == Encoding::UTF8) {
        if (end.foreign_ > 0) return {Verdict::Kind::utf8LooksCp1250, {}, 0};
        return {};
    }
    if (classified != Encoding::ANSI) return {};
    if (end.mixed_ >= kMixedLetters) return {Verdict::Kind::mixedUtf8, {}, 0};
    int best = 0;
    std::int64_t bestMargin = 0;
    const std::int64_t misfits0 = end.misfits(0);
    for (int p = 1; p < kPages; ++p) {
        const Tally& t = end.tallies_[p];
        const std::int64_t margin = t.score - t.base + (misfits0 - end.misfits(p));
        // Letters that fit the text's language better count as words won.
        const std::int64_t won = t.wins + std::max<std::int64_t>(0, misfits0 - end.misfits(p));
        if (margin >= 3 && won >= 2 && t.losses * 4 <= won && margin > bestMargin) {
            best = p;
            bestMargin = margin;
        }
    }
    if (best != 0) return {Verdict::Kind::otherCodePage, kNames[best], 0};
    if (end.undefined_ > 0) return {Verdict::Kind::undefinedBytes, {}, end.undefined_};
    return {};
}

}  // namespace kodrena::encoding
