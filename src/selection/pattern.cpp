#include "selection/pattern.h"

#include <algorithm>
#include <optional>

namespace kodrena::selection {
namespace {

// Bytes that do not begin a well-formed sequence become values above the
// code point range, one per byte, so they match only themselves.
constexpr std::uint32_t strayByteBase = 0x110000;

struct Char {
    std::uint32_t value;
    std::size_t length;
};

bool continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

Char decode(std::string_view s, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b = at(0);
    const std::size_t left = s.size() - i;
    const Char stray{strayByteBase + b, 1};
    if (b < 0x80) return {b, 1};
    if (b >= 0xC2 && b <= 0xDF) {
        if (left < 2 || !continuation(at(1))) return stray;
        return {(b & 0x1Fu) << 6 | (at(1) & 0x3Fu), 2};
    }
    if (b >= 0xE0 && b <= 0xEF) {
        // No overlong forms, no surrogates.
        const unsigned char low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !continuation(at(1), low, high) || !continuation(at(2))) return stray;
        return {(b & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu), 3};
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // No overlong forms, nothing above U+10FFFF.
        const unsigned char low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !continuation(at(1), low, high) || !continuation(at(2)) || !continuation(at(3)))
            return stray;
        return {(b & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 | (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu), 4};
    }
    return stray;
}

// One class member or range end. Fails on '-' or ']' or at the end, and
// when nothing would remain behind the character.
std::optional<std::uint32_t> readMember(std::string_view part, std::size_t& i) {
    if (i >= part.size() || part[i] == '-' || part[i] == ']') return std::nullopt;
    const Char c = decode(part, i);
    i += c.length;
    if (i >= part.size()) return std::nullopt;
    return c.value;
}

// The end of the fixed part that starts at `from`: the next star outside brackets.
std::size_t fixedPartEnd(std::string_view pattern, std::size_t from) {
    // Up to the first '[' only a star can end it; memchr-fast on long masks.
    const std::size_t star = pattern.find('*', from), bracket = pattern.find('[', from);
    if (bracket >= star) return std::min(star, pattern.size());
    bool inBrackets = false;
    for (std::size_t i = bracket; i < pattern.size(); ++i) {
        if (pattern[i] == '[')
            inBrackets = true;
        else if (pattern[i] == ']')
            inBrackets = false;
        else if (pattern[i] == '*' && !inBrackets)
            return i;
    }
    return pattern.size();
}

// Reads a fixed part; false when it holds a malformed class. Without an
// output it only checks.
template <class Emit>
bool readFixedPart(std::string_view part, Emit&& emit) {
    std::size_t i = 0;
    while (i < part.size()) {
        if (part[i] == '?') {
            emit.any();
            ++i;
            continue;
        }
        if (part[i] != '[') {
            const Char c = decode(part, i);
            emit.literal(c.value);
            i += c.length;
            continue;
        }
        emit.beginClass(i);
        ++i;
        const bool negated = i < part.size() && part[i] == '^';
        if (negated) ++i;
        std::uint32_t count = 0;
        while (!(i < part.size() && part[i] == ']' && count > 0)) {
            const auto low = readMember(part, i);
            if (!low) return false;
            auto high = low;
            if (part[i] == '-') {
                ++i;
                high = readMember(part, i);
                if (!high) return false;
            }
            emit.range(*low, *high);
            ++count;
        }
        ++i;
        emit.endClass(negated, count, i);
    }
    return true;
}

// Records where the classes of a fixed part begin and end.
struct ClassSpans {
    std::vector<std::pair<std::size_t, std::size_t>>& spans;
    std::size_t& lastBegin;
    void any() {}
    void literal(std::uint32_t) {}
    void range(std::uint32_t, std::uint32_t) {}
    void beginClass(std::size_t at) { lastBegin = at; }
    void endClass(bool, std::uint32_t, std::size_t end) { spans.emplace_back(lastBegin, end); }
};

}  // namespace

Pattern::Pattern(std::string_view pattern) {
    struct Emit {
        std::vector<Token>& tokens;
        std::vector<std::uint32_t>& ranges;
        void any() { tokens.push_back({Token::Kind::any, 0, 0}); }
        void literal(std::uint32_t c) { tokens.push_back({Token::Kind::literal, c, 0}); }
        void range(std::uint32_t low, std::uint32_t high) {
            ranges.push_back(low);
            ranges.push_back(high);
        }
        void beginClass(std::size_t) {}
        void endClass(bool negated, std::uint32_t count, std::size_t) {
            const auto first = static_cast<std::uint32_t>(ranges.size() - 2 * count);
            tokens.push_back({negated ? Token::Kind::noneOf : Token::Kind::oneOf, first, count});
        }
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        Piece piece{false, false, static_cast<std::uint32_t>(tokens_.size()), 0};
        while (i < pattern.size() && pattern[i] == '*') {
            piece.star = true;
            ++i;
        }
        const std::size_t end = fixedPartEnd(pattern, i);
        const std::size_t rangesBefore = ranges_.size();
        piece.malformed = !readFixedPart(pattern.substr(i, end - i), Emit{tokens_, ranges_});
        if (piece.malformed) {
            // Matching stops at this piece whatever the name; its tokens are never used.
            tokens_.resize(piece.firstToken);
            ranges_.resize(rangesBefore);
        }
        piece.tokenCount = static_cast<std::uint32_t>(tokens_.size()) - piece.firstToken;
        pieces_.push_back(piece);
        i = end;
    }
}

bool Pattern::fits(const Piece& piece, const std::vector<std::uint32_t>& name, std::size_t at) const {
    if (at + piece.tokenCount > name.size()) return false;
    for (std::uint32_t k = 0; k < piece.tokenCount; ++k) {
        const Token& token = tokens_[piece.firstToken + k];
        const std::uint32_t c = name[at + k];
        switch (token.kind) {
            case Token::Kind::literal:
                if (c != token.value) return false;
                break;
            case Token::Kind::any:
                break;
            case Token::Kind::oneOf:
            case Token::Kind::noneOf: {
                bool covered = false;
                for (std::uint32_t r = 0; r < token.rangeCount && !covered; ++r) {
                    const std::uint32_t* range = &ranges_[token.value + 2 * r];
                    covered = range[0] <= c && c <= range[1];
                }
                if (covered != (token.kind == Token::Kind::oneOf)) return false;
                break;
            }
        }
    }
    return true;
}

std::expected<bool, MalformedPattern> Pattern::match(std::string_view text) const {
    std::vector<std::uint32_t> name;
    name.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Char c = decode(text, i);
        name.push_back(c.value);
        i += c.length;
    }

    // Each piece takes the first place where its fixed part fits: as fixed
    // parts have a fixed length, an earlier fit never loses a match.
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const Piece& piece = pieces_[k];
        const bool last = k + 1 == pieces_.size();
        // Any try at a malformed piece reads it to the end and fails there.
        if (piece.malformed) return std::unexpected(MalformedPattern{});
        if (piece.tokenCount == 0) return true;  // trailing stars take the rest
        const std::size_t length = piece.tokenCount;
        if (fits(piece, name, at) && (!last || at + length == name.size())) {
            at += length;
            continue;
        }
        if (!piece.star) return false;
        if (last) return name.size() >= at + length && fits(piece, name, name.size() - length);
        std::size_t place = at + 1;
        while (place + length <= name.size() && !fits(piece, name, place)) ++place;
        if (place + length > name.size()) return false;
        at = place + length;
    }
    return at == name.size();
}

std::expected<bool, MalformedPattern> match(std::string_view pattern, std::string_view name) {
    return Pattern(pattern).match(name);
}

FirstPieceCheck::FirstPieceCheck(std::string_view text) {
    start_ = 0;
    while (start_ < text.size() && text[start_] == '*') ++start_;
    end_ = fixedPartEnd(text, start_);
    wellFormed_ = readFixedPart(text.substr(start_, end_ - start_), ClassSpans{classes_, failingClass_});
}

// A prefix that cuts the first fixed part reads the same as the whole text
// up to the cut. A cut among literals leaves literals (a cut letter becomes
// stray bytes); a cut inside a class leaves a class that cannot close, as
// no byte of a cut letter is '-' or ']'; and a cut behind the start of the
// class that fails the whole text leaves that failure or an unclosed class.
bool FirstPieceCheck::malformed(std::size_t length) const {
    if (length >= end_) return !wellFormed_;
    if (length <= start_) return false;  // stars at most: nothing to read
    const std::size_t cut = length - start_;
    if (!wellFormed_ && cut > failingClass_) return true;
    // The first class that ends behind the cut: is the cut inside it?
    const auto after = std::upper_bound(classes_.begin(), classes_.end(), cut,
                                        [](std::size_t c, const auto& span) { return c < span.second; });
    return after != classes_.end() && after->first < cut;
}

}  // namespace kodrena::selection
