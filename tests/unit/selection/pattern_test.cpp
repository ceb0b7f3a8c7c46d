#include "selection/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace kodrena::selection {
namespace {

enum class Outcome { matches, noMatch, error };
using enum Outcome;

std::string describe(const std::expected<bool, MalformedPattern>& result) {
    if (!result) return "error";
    return *result ? "match" : "noMatch";
}

std::string describe(Outcome outcome) {
    return outcome == matches ? "match" : outcome == noMatch ? "noMatch" : "error";
}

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
    for (const char* pattern :
         {"[", "[]", "[^]", "[-a]", "[a-]", "[a-b-c]", "[a", "[a-z", "[^", "[]a]", "x[a"}) {
        for (const char* name : {"", "a", "xyz"}) check({"malformed", pattern, name, error});
    }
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

TEST(Pattern, FirstPieceMalformed) {
    struct Row {
        const char* pattern;
        bool malformed;
    };
    const Row rows[] = {
        {"[a", true}, {"*.[tx", true}, {"**[", true},    {"src/[a/*.pas", true}, {"a*[", false},
        {"*", false}, {"", false},     {"*.pas", false}, {"[a]*[", false},       {"src/*/[a", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(firstPieceMalformed(r.pattern), r.malformed) << r.pattern;
        // It must say what matching an empty name says.
        EXPECT_EQ(!match(r.pattern, "").has_value(), r.malformed) << r.pattern;
    }
}

}  // namespace
}  // namespace kodrena::selection
