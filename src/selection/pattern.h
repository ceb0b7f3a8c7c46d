#pragma once
// Name patterns: '*' any run of characters, '?' one character, '[...]' and
// '[^...]' classes with ranges. No escape character; no case folding.
// Characters are code points of UTF-8 text; a byte that does not begin a
// well-formed sequence counts as one character of its own.
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

namespace kodrena::selection {

// The only error of matching: a malformed class in a part of the pattern
// that matching reached.
struct MalformedPattern {
    static constexpr std::string_view text = "syntax error in pattern";
};

// A pattern read once and matched against many names. Reading never fails;
// a malformed class shows only when matching reaches it.
class Pattern {
public:
    explicit Pattern(std::string_view pattern);

    // Whether the whole name matches.
    [[nodiscard]] std::expected<bool, MalformedPattern> match(std::string_view name) const;

private:
    struct Token {
        enum class Kind : std::uint8_t { literal, any, oneOf, noneOf } kind;
        std::uint32_t value;       // literal: the character; classes: first range
        std::uint32_t rangeCount;  // classes only
    };
    // A run of stars (possibly none) and the fixed part up to the next star
    // outside brackets.
    struct Piece {
        bool star;
        bool malformed;  // the fixed part holds a malformed class
        std::uint32_t firstToken, tokenCount;
    };

    bool fits(const Piece& piece, const std::vector<std::uint32_t>& name, std::size_t at) const;

    std::vector<Piece> pieces_;
    std::vector<Token> tokens_;
    std::vector<std::uint32_t> ranges_;  // low, high, low, high, ...
};

// Matches a name against a pattern once.
[[nodiscard]] std::expected<bool, MalformedPattern> match(std::string_view pattern, std::string_view name);

// Whether matching a prefix of the text against an empty name fails, which
// reads only the prefix's first piece: the first check of every level of a
// plain search, whose levels are prefixes of the mask. One pass over the
// text, then each answer is a lookup, so a mask of thousands of levels costs
// no more than reading it once.
class FirstPieceCheck {
public:
    explicit FirstPieceCheck(std::string_view text);
    [[nodiscard]] bool malformed(std::size_t prefixLength) const;

private:
    std::size_t start_, end_;  // the text's first fixed part
    bool wellFormed_;
    std::size_t failingClass_ = 0;                              // where the class that fails it begins
    std::vector<std::pair<std::size_t, std::size_t>> classes_;  // its classes: '[' up to behind ']'
};

}  // namespace kodrena::selection
