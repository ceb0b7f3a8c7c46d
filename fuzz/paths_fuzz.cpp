// The path rules of both flavours, and name matching. The input is up to
// three NUL-terminated texts: a path (also used as a directory and as a
// pattern), a name, and a second name.
//
// Checked for every path p, in both flavours:
// - split(p).dir + split(p).name == p, and the name holds no separator;
// - clean is idempotent: clean(clean(p)) == clean(p) wherever the cleaned
//   path keeps the volume prefix of p (the rules let a rooted path clean to
//   text that reads as a drive or '\??' device; explained where it is
//   checked); clean never gives an empty path;
// - volumePrefix, lastElement and directoryPart return (no crash, no hang);
// - join then split gives back the name n, for a directory d that is not
//   empty and a name that is one element (not empty, not "." or "..", no
//   separator): join puts one separator between them (none behind a
//   separator or a drive's ':') and cleaning never changes a plain element,
//   so n stays the last element. Excluded, each by its exact condition: a
//   volume prefix that reaches into n, in the text before cleaning or in the
//   result ('\\host' and 'share' make the share '\\host\share'; '/' and '??'
//   make the device prefix '\??'; '/.' and ':x' clean to '\:x', read again as
//   the drive '\:'), and a d that ends in a ':' that is no drive ('x/y:' and
//   'n' make the element 'y:n'). Everything else must hold.
// Checked for matching: a pattern without wildcards matches itself and no
// other name; a well-formed pattern gives the same answer as a plain
// dynamic-programming matcher written here from the rules; a Pattern read
// once answers as a fresh one; every match returns (libFuzzer's timeout
// catches anything worse than polynomial).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "reference_utf8.h"
#include "selection/paths.h"
#include "selection/pattern.h"

namespace {

using namespace kodrena::selection;
using kodrena::encoding::testing::referenceValidUtf8;

// Characters as the rules count them: a well-formed UTF-8 sequence is one
// code point; any other byte is a character of its own, apart from all code
// points.
struct Char {
    std::uint32_t value;
    std::size_t length;
};

Char charAt(std::string_view s, std::size_t i) {
    // Well-formed sequences are prefix-free: the first length that passes is the one.
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
        if (!referenceValidUtf8(s.substr(i, len))) continue;
        std::uint32_t cp = 0;
        kodrena::encoding::testing::referenceDecodeUtf8(s.substr(i, len), [&](char32_t c) { cp = c; });
        return {cp, len};
    }
    return {0x110000u + static_cast<unsigned char>(s[i]), 1};
}

std::vector<std::uint32_t> chars(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const Char c = charAt(s, i);
        out.push_back(c.value);
        i += c.length;
    }
    return out;
}

struct Token {
    enum Kind { star, any, literal, oneOf, noneOf } kind;
    std::uint32_t value = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// The tokens of a pattern, or nothing when some class in it is malformed.
std::optional<std::vector<Token>> tokens(std::string_view p) {
    std::vector<Token> out;
    std::size_t i = 0;
    // A member or range end: not '-' or ']', not at the end, and text behind it.
    auto member = [&]() -> std::optional<std::uint32_t> {
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
        const Char c = charAt(p, i);
        i += c.length;
        if (i >= p.size()) return std::nullopt;
        return c.value;
    };
    while (i < p.size()) {
        if (p[i] == '*' || p[i] == '?') {
            out.push_back({p[i] == '*' ? Token::star : Token::any, 0, {}});
            ++i;
        } else if (p[i] == '[') {
            ++i;
            Token t{Token::oneOf, 0, {}};
            if (i < p.size() && p[i] == '^') t.kind = Token::noneOf, ++i;
            while (!(i < p.size() && p[i] == ']' && !t.ranges.empty())) {
                const auto low = member();
                if (!low) return std::nullopt;
                auto high = low;
                if (p[i] == '-') {
                    ++i;
                    high = member();
                    if (!high) return std::nullopt;
                }
                t.ranges.emplace_back(*low, *high);
            }
            ++i;
            out.push_back(std::move(t));
        } else {
            const Char c = charAt(p, i);
            out.push_back({Token::literal, c.value, {}});
            i += c.length;
        }
    }
    return out;
}

bool fitsOne(const Token& t, std::uint32_t c) {
    switch (t.kind) {
        case Token::any: return true;
        case Token::literal: return t.value == c;
        default: {
            bool covered = false;
            for (auto [low, high] : t.ranges) covered = covered || (low <= c && c <= high);
            return covered == (t.kind == Token::oneOf);
        }
    }
}

// Whole-name glob matching by dynamic programming, one row of tokens at a time.
bool referenceMatch(const std::vector<Token>& pattern, const std::vector<std::uint32_t>& name) {
    const std::size_t n = name.size();
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1;  // no tokens left: only the empty rest matches
    for (std::size_t t = pattern.size(); t-- > 0;) {
        const Token& tok = pattern[t];
        if (tok.kind == Token::star) {
            row[n] = next[n];
            for (std::size_t k = n; k-- > 0;) row[k] = next[k] || row[k + 1];
        } else {
            row[n] = 0;
            for (std::size_t k = 0; k < n; ++k) row[k] = fitsOne(tok, name[k]) && next[k + 1];
        }
        std::swap(row, next);
    }
    return next[0];
}

bool hasSeparator(std::string_view s, Flavour f) {
    for (char c : s)
        if (isSeparator(c, f)) return true;
    return false;
}

void checkPaths(const std::string& p, const std::string& name, Flavour f) {
    FUZZ_CHECK(volumePrefix(p, f) <= p.size());
    const SplitPath parts = split(p, f);
    FUZZ_CHECK(parts.dir + parts.name == p);
    FUZZ_CHECK(!hasSeparator(parts.name, f));

    const std::string c = clean(p, f);
    FUZZ_CHECK(!c.empty());
    // Idempotent wherever the cleaned path keeps the input's volume prefix.
    // By the rules themselves it may not: a rooted path cleans to text that
    // the volume rule reads as a drive ('/.\:x' -> '\:x', any byte then ':')
    // or as a '\??' device ('\a\..\??\C:' -> '\??\C:'), and a bare '\??'
    // device gets "." like 'C:', which the device's element then takes in
    // ('\??\C:' -> '\??\C:.' -> '\??\C:..'). Such names cannot exist on
    // Windows, and the search never cleans a path twice; any other change of
    // prefix is a fault.
    if (volumePrefix(c, f) == volumePrefix(p, f)) {
        FUZZ_CHECK(clean(c, f) == c);
    } else {
        FUZZ_CHECK(f == Flavour::windows && c.size() >= 2 && c[0] == '\\' &&
                   (c[1] == ':' || c.starts_with("\\??")));
    }
    FUZZ_CHECK(f == Flavour::posix || c.find('/') == std::string::npos);

    FUZZ_CHECK(!lastElement(p, f).empty());
    (void)directoryPart(p, f);

    const std::string& d = p;
    const bool plainName = !name.empty() && name != "." && name != ".." && !hasSeparator(name, f);
    const bool gluedToColon =
        f == Flavour::windows && !d.empty() && d.back() == ':' && !(d.size() == 2 && d[1] == ':');
    if (!d.empty() && plainName && !gluedToColon) {
        // The text that join cleans, by its documented rule.
        const bool noSeparator = isSeparator(d.back(), f) || (f == Flavour::windows && d.back() == ':');
        const std::string text = d + (noSeparator ? "" : std::string(1, separator(f))) + name;
        const std::string j = join(d, name, f);
        if (volumePrefix(text, f) + name.size() <= text.size() && volumePrefix(j, f) + name.size() <= j.size()) {
            FUZZ_CHECK(j.ends_with(name));
            FUZZ_CHECK(split(j, f).name == name);
            FUZZ_CHECK(lastElement(j, f) == name);
        }
    }
}

void checkMatch(const std::string& pattern, const std::string& name, const std::string& other) {
    const auto result = match(pattern, name);
    const Pattern once(pattern);
    const auto again = once.match(name), second = once.match(other);
    FUZZ_CHECK(again.has_value() == result.has_value() && (!again || *again == *result));
    const auto fresh = match(pattern, other);
    FUZZ_CHECK(second.has_value() == fresh.has_value() && (!second || *second == *fresh));

    if (!holdsWildcards(pattern)) {
        FUZZ_CHECK(result.has_value() && *result == (pattern == name));
        const auto self = once.match(pattern);
        FUZZ_CHECK(self.has_value() && *self);
    }
    if (const auto ref = tokens(pattern)) {
        const std::vector<std::uint32_t> text = chars(name);
        // Bounded so that long inputs keep the run fast.
        if (ref->size() * (text.size() + 1) <= (1u << 22)) {
            FUZZ_CHECK(result.has_value());
            FUZZ_CHECK(*result == referenceMatch(*ref, text));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts = kodrena::fuzz::splitAtNul(data, size);
    texts.resize(std::max<std::size_t>(texts.size(), 3));
    const std::string& path = texts[0];
    const std::string& name = texts[1];
    const std::string& other = texts[2].empty() ? texts[0] : texts[2];

    for (Flavour f : {Flavour::windows, Flavour::posix}) checkPaths(path, name, f);
    checkMatch(path, name, other);
    return 0;
}
