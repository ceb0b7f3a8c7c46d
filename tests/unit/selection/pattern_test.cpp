/*
 * Checks the wildcard matcher in both its forms, the one-off match call and a compiled Pattern,
 * against fixed tables and random inputs, and checks FirstPieceCheck against the matcher. Each
 * table row goes through check, which runs both forms and compares each answer with the row's
 * Outcome. Answers are compared as the strings match, noMatch or error. The random test holds
 * match against a small reference matcher in this file that reads each fixed part afresh on every
 * try. The prefix tests build one FirstPieceCheck per text and ask it about every prefix length,
 * comparing its answer with whether matching that prefix against an empty name reports an error.
 */
#include "selection/pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace kodrena::selection {
namespace {

// The expected result of a row; the using-enum line below lets the tables write matches, noMatch
// and error bare.
enum class Outcome { matches, noMatch, error };
using enum Outcome;

// Gives the same three words as the Outcome overload, so results and expectations compare as
// strings and a failure prints readably.
std::string describe(const std::expected<bool, MalformedPattern>& result) {
    if (!result) return "error";
    return *result ? "match" : "noMatch";
}

std::string describe(Outcome outcome) {
    return outcome == matches ? "match" : outcome == noMatch ? "noMatch" : "error";
}

// One table row; why is printed on failure so the row can be found.
struct Case {
    const char* why;
    std::string pattern, name;
    Outcome expected;
};

void check(const Case& c) {
    EXPECT_EQ(describe(match(c.pattern, c.name)), describe(c.expected))
        << c.why << ": '" << c.pattern << "' against '" << c.name << "'";
    // The compiled form matches many names; it must agree with the one-off.
    const Pattern compiled(c.pattern);
    EXPECT_EQ(describe(compiled.match(c.name)), describe(c.expected)) << c.why << " (compiled)";
}

// Star takes any run, including none, and case is compared exactly. The last piece must end where
// the name ends, and backslash is an ordinary character. The last row's name holds no b, so no
// placement of the many a pieces can fit.
TEST(Pattern, Wildcards) {
    const Case cases[] = {
        {"star and suffix", "*.pas", "a.pas", matches},
        {"star takes nothing", "*.pas", ".pas", matches},
        {"case differs", "*.pas", "a.PAS", noMatch},
        {"must use up the name", "*.pas", "a.pas.bak", noMatch},
        {"star alone, empty name", "*", "", matches},
        {"empty pattern, empty name", "", "", matches},
        {"empty pattern, some name", "", "a", noMatch},
        {"stars in a row act as one", "a**b", "axxb", matches},
        {"stars alone", "***", "abc", matches},
        {"last piece anchored at the end", "*a", "aab", noMatch},
        {"last piece found at the end", "*ab", "aabab", matches},
        {"first fit leaves room", "*a*b", "xaxb", matches},
        {"pieces in order", "a*b*c", "abc", matches},
        {"pieces out of order", "a*b*c", "acb", noMatch},
        {"overlap of pieces", "a*a", "a", noMatch},
        {"two pieces touching", "a*a", "aa", matches},
        {"fixed prefix must fit at the start", "b*", "ab", noMatch},
        {"question mark is one character", "?", "", noMatch},
        {"question mark and star", "*?", "ab", matches},
        {"backslash is no escape", "a\\*", "a\\xyz", matches},
        {"backslash is itself", "\\a", "\\a", matches},
        {"trailing backslash", "a\\", "a\\", matches},
        {"many stars, no blow-up", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'),
         noMatch},
    };
    for (const Case& c : cases) check(c);
}

// Inside brackets ^ negates and ! is an ordinary member, as are *, ? and [. A range whose low end
// is above its high end covers nothing, and a class takes exactly one character of the name.
TEST(Pattern, Classes) {
    const Case cases[] = {
        {"bang is a member", "[!a]*", "!x", matches},
        {"bang does not negate", "[!a]*", "ax", matches},
        {"bang class excludes others", "[!a]*", "bx", noMatch},
        {"caret negates", "[^a]*", "bx", matches},
        {"caret excludes", "[^a]*", "ax", noMatch},
        {"single member", "[a]", "a", matches},
        {"ranges", "[a-z0-9]", "5", matches},
        {"ranges are case-sensitive", "[a-z0-9]", "A", noMatch},
        {"negated dot", "[^.]", "x", matches},
        {"negated dot excludes dot", "[^.]", ".", noMatch},
        {"wildcards are members: star", "[*?[]", "*", matches},
        {"wildcards are members: question mark", "[*?[]", "?", matches},
        {"wildcards are members: bracket", "[*?[]", "[", matches},
        {"wildcards are members: others", "[*?[]", "a", noMatch},
        {"reversed range covers nothing: low", "[z-a]", "a", noMatch},
        {"reversed range covers nothing: middle", "[z-a]", "m", noMatch},
        {"closing bracket after a member", "[a]]", "a]", matches},
        {"star inside brackets belongs to the class", "[*]x", "*x", matches},
        {"star inside brackets, not a wildcard", "[a*]b", "xb", noMatch},
        {"class takes one character", "[a-z]", "ab", noMatch},
        {"class needs a character", "x[a-z]", "x", noMatch},
    };
    for (const Case& c : cases) check(c);
}

TEST(Pattern, MalformedClasses) {
    // Each of these is malformed whatever the name, the empty name included: empty classes,
    // dangling or chained dashes, and unclosed brackets.
    for (const char* pattern :
         {"[", "[]", "[^]", "[-a]", "[a-]", "[a-b-c]", "[a", "[a-z", "[^", "[]a]", "x[a"}) {
        for (const char* name : {"", "a", "xyz"}) check({"malformed", pattern, name, error});
    }
    // A malformation counts only once matching reaches its piece. A reached piece is read to its
    // end even after it stops fitting, and a star inside an unclosed class belongs to the class.
    const Case cases[] = {
        {"malformed piece never reached", "a*[", "b.txt", noMatch},
        {"malformed piece reached", "a*[", "abc", error},
        {"reached even with the name used up", "a*[", "a", error},
        {"first piece never fits anywhere", "*a*[", "bbb", noMatch},
        {"read to the end past the misfit", "b[", "a", error},
        {"unclosed class swallows the star", "[a*", "a", error},
        {"empty class before a star", "[]*", "]", error},
    };
    for (const Case& c : cases) check(c);
}

// ? and class members take one UTF-8 encoded code point. Each byte of an invalid sequence,
// including overlong, surrogate and out-of-range forms, is a character of its own. A stray byte
// matches only the same byte, so [FF] does not take C3 BF, the encoding of U+00FF.
TEST(Pattern, CharactersAreCodePoints) {
    const Case cases[] = {
        {"question mark takes a two-byte letter", "?.txt", "\xC5\x91.txt", matches},
        {"two question marks are not one letter", "??.txt", "\xC5\x91.txt", noMatch},
        {"question mark takes a four-byte character", "?", "\xF0\x9F\x98\x80", matches},
        {"star then question mark", "*?", "\xC5\x91", matches},
        {"letter in a class", "[\xC5\x91]", "\xC5\x91", matches},
        {"letter range by code point", "[\xC3\xA1-\xC5\xB1]", "\xC3\xA9", matches},
        {"letter outside the range", "[\xC3\xA1-\xC5\xB1]", "z", noMatch},
        {"negated letter", "[^\xC5\x91]x", "\xC5\x91x", noMatch},
        {"stray byte is one character", "?", "\xFF", matches},
        {"truncated sequence is two characters", "??", "\xE2\x82", matches},
        {"truncated sequence is not one", "?", "\xE2\x82", noMatch},
        {"overlong form is two characters", "??", "\xC0\x80", matches},
        {"encoded surrogate is three characters", "???", "\xED\xA0\x80", matches},
        {"beyond U+10FFFF is four characters", "????", "\xF4\x90\x80\x80", matches},
        {"stray byte matches itself", "\xFF*",
         "\xFF"
         "a",
         matches},
        {"stray bytes differ", "\xFE", "\xFF", noMatch},
        {"stray byte in a class", "[\xFF]", "\xFF", matches},
        {"stray byte is not the code point of that value", "[\xFF]", "\xC3\xBF", noMatch},
        {"stray byte as a last member", "[a\xFF]", "\xFF", matches},
        {"lead byte before a closing bracket", "[\xC5]", "\xC5", matches},
    };
    for (const Case& c : cases) check(c);
}

// An obviously literal matcher to hold the compiled one against: each try
// reads its fixed part afresh, straight from the text. Its characters are
// ASCII, the two-byte letter U+0151 and the stray bytes C5 and FF, which is
// all the random cases below use.
namespace reference {

// Two for the encoding of U+0151, otherwise one byte, so a lone C5 is a stray byte. No random
// token begins with byte 91, so a lone C5 never joins the next token.
std::size_t charLength(std::string_view s, std::size_t i) { return s.compare(i, 2, "\xC5\x91") == 0 ? 2 : 1; }

// Tries a fixed part at the start of s: the rest of s when it fits, nullopt
// when not; wellFormed false on a malformed class.
struct Try {
    // False when the part holds a malformed class; rest is then left empty.
    bool wellFormed = true;
    std::optional<std::string_view> rest;
};

// Walks the whole part even after the name stops fitting, so a malformed class anywhere in the
// part is still reported. Once failed is set, only the pattern is parsed and the name is no longer
// consumed.
Try tryFixedPart(std::string_view part, std::string_view s) {
    bool failed = false;
    std::size_t i = 0;
    while (i < part.size()) {
        // Every element needs a character, so an empty name fails.
        if (!failed && s.empty()) failed = true;
        if (part[i] == '[') {
            std::string_view c;
            if (!failed) {
                // c is the name's next character, or empty once failed; the class is parsed either
                // way.
                c = s.substr(0, charLength(s, 0));
                s.remove_prefix(c.size());
            }
            ++i;
            const bool negated = i < part.size() && part[i] == '^';
            if (negated) ++i;
            bool covered = false;
            int members = 0;
            for (;;) {
                // A bracket closes the class only after a member, so in [] and []a] it is not a
                // member and the class is malformed.
                if (i < part.size() && part[i] == ']' && members > 0) {
                    ++i;
                    break;
                }
                // Fails at the end of the part, on a dash or bracket where a member should start,
                // and on a member that is the part's last character, since no closing bracket can
                // follow. So [-a], [a-] and [a-b-c] are malformed. On success i is still inside
                // the part, which keeps the part[i] check below in range.
                const auto member = [&]() -> std::optional<std::string_view> {
                    if (i >= part.size() || part[i] == '-' || part[i] == ']') return std::nullopt;
                    const std::string_view ch = part.substr(i, charLength(part, i));
                    i += ch.size();
                    if (i >= part.size()) return std::nullopt;
                    return ch;
                };
                const auto low = member();
                if (!low) return {false, {}};
                auto high = low;
                if (part[i] == '-') {
                    ++i;
                    high = member();
                    if (!high) return {false, {}};
                }
                // Stray bytes rank above every code point, by their value.
                const auto value = [](std::string_view ch) {
                    const auto b = static_cast<unsigned char>(ch[0]);
                    // ASCII keeps its byte and U+0151 becomes 0x151. A stray byte becomes 0x110000
                    // plus its value, past the last code point, so a reversed range like z-a has
                    // low above high and covers nothing.
                    return ch.size() == 2 ? 0x151u : b < 0x80 ? b : 0x110000u + b;
                };
                if (!c.empty() && value(*low) <= value(c) && value(c) <= value(*high)) covered = true;
                ++members;
            }
            // A plain class fails when the character is not covered, a negated one when it is.
            if (covered == negated) failed = true;
        } else if (part[i] == '?') {
            if (!failed) s.remove_prefix(charLength(s, 0));
            ++i;
        } else {
            const std::size_t n = charLength(part, i);
            if (!failed) {
                // Bytes and character length must both agree, so a stray C5 in the pattern does
                // not match the first byte of U+0151.
                if (s.substr(0, n) != part.substr(i, n) || charLength(s, 0) != n) failed = true;
                s.remove_prefix(charLength(s, 0));
            }
            i += n;
        }
    }
    return {true, failed ? std::nullopt : std::optional(s)};
}

// Splits the pattern into pieces, each a fixed part flagged by any stars before it, and places
// them left to right. A piece first tries the name's start and is kept if more pattern follows or
// the name is used up. After a star it otherwise tries each later character boundary and keeps the
// first that works; without a star it gives noMatch. Example: *a against aab leaves ab at the
// start and b at 1 with the name not used up, fails at 2 and 3, so noMatch.
Outcome match(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
        bool star = false;
        while (!pattern.empty() && pattern[0] == '*') {
            star = true;
            pattern.remove_prefix(1);
        }
        std::size_t end = 0;
        // The piece runs to the next star outside brackets; an unclosed [ pulls every later star
        // into it, as in [a*.
        for (bool inBrackets = false; end < pattern.size(); ++end) {
            if (pattern[end] == '[')
                inBrackets = true;
            else if (pattern[end] == ']')
                inBrackets = false;
            else if (pattern[end] == '*' && !inBrackets)
                break;
        }
        const std::string_view part = pattern.substr(0, end);
        pattern.remove_prefix(end);
        // The stars are stripped, so the part is empty only at the pattern's end; a trailing star
        // takes whatever is left.
        if (star && part.empty()) return matches;
        Try t = tryFixedPart(part, name);
        if (!t.wellFormed) return error;
        if (t.rest && (t.rest->empty() || !pattern.empty())) {
            name = *t.rest;
            continue;
        }
        if (!star) return noMatch;
        bool found = false;
        // at advances before each try, so the start, already tried, is skipped and the last try is
        // the empty rest at the name's end.
        for (std::size_t at = 0; at < name.size() && !found;) {
            at += charLength(name, at);
            t = tryFixedPart(part, name.substr(at));
            if (!t.wellFormed) return error;
            if (t.rest && (!pattern.empty() || t.rest->empty())) {
                name = *t.rest;
                found = true;
            }
        }
        if (!found) return noMatch;
    }
    // Every piece is placed, so the name must be used up; an empty pattern matches only the empty
    // name.
    return name.empty() ? matches : noMatch;
}

}  // namespace reference

TEST(Pattern, AgreesWithALiteralReadingOnRandomCases) {
    // Star appears twice to raise its share. Class syntax is included so that well-formed and
    // malformed classes both occur.
    const std::string_view patternChars[] = {"a", "b", "*", "*", "?",        "[",
                                             "]", "-", "^", "!", "\xC5\x91", "\xFF"};
    // A lone C5 tests a stray lead byte apart from U+0151.
    const std::string_view nameChars[] = {"a", "b", "-", "]", "[", "^", "\xC5\x91", "\xFF", "\xC5"};
    // The fixed seed makes a failing pattern recur on every run.
    std::mt19937 random(2024);
    const auto text = [&](auto& chars, std::size_t maxLength) {
        std::string s;
        for (std::size_t n = random() % (maxLength + 1); n > 0; --n) s += chars[random() % std::size(chars)];
        return s;
    };
    for (int round = 0; round < 20'000; ++round) {
        const std::string pattern = text(patternChars, 8), name = text(nameChars, 6);
        ASSERT_EQ(describe(match(pattern, name)), describe(reference::match(pattern, name)))
            << "'" << pattern << "' against '" << name << "'";
    }
}

// The check must answer for every prefix what matching that prefix against
// an empty name answers.
void checkEveryPrefix(const std::string& text) {
    const FirstPieceCheck check(text);
    // Runs one past the end; substr clamps, so that length is answered for the whole text.
    for (std::size_t length = 0; length <= text.size() + 1; ++length) {
        const std::string prefix = text.substr(0, length);
        // Under the reference's rules every piece needs a character, so an empty name reaches only
        // the first piece; this asks whether that piece of the prefix is malformed.
        ASSERT_EQ(check.malformed(length), !match(prefix, "").has_value())
            << "'" << prefix << "' of '" << text << "'";
    }
}

TEST(Pattern, FirstPieceCheck) {
    struct Row {
        const char* text;
        bool malformed;
    };
    const Row rows[] = {
        {"[a", true}, {"*.[tx", true}, {"**[", true},    {"src/[a/*.pas", true}, {"a*[", false},
        {"*", false}, {"", false},     {"*.pas", false}, {"[a]*[", false},       {"src/*/[a", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(FirstPieceCheck(r.text).malformed(std::string_view(r.text).size()), r.malformed) << r.text;
        checkEveryPrefix(r.text);
    }
    // Well-formed, multibyte and stray-byte members, plus a malformed first piece, checked prefix
    // by prefix.
    for (const char* text :
         {"[a]/[b-c]/x", "[\xC5\x91]\xC5\x91/[^\xC5\x91-\xFF]", "a[]]b", "[a-b-c]/x", "x/[*]/y*z"})
        checkEveryPrefix(text);
}

TEST(Pattern, FirstPieceCheckOnRandomPrefixes) {
    // Brackets are doubled so that classes of every shape, open and closed, show up in the
    // prefixes.
    const std::string_view chars[] = {"a", "/", "*", "?", "[", "[", "]", "]", "-", "^", "\xC5\x91", "\xFF"};
    std::mt19937 random(7);
    for (int round = 0; round < 5'000; ++round) {
        std::string text;
        for (std::size_t n = random() % 13; n > 0; --n) text += chars[random() % std::size(chars)];
        checkEveryPrefix(text);
    }
}

}  // namespace
}  // namespace kodrena::selection
