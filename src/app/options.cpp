/*
 * Parses the program's arguments into Options, or into an Exit carrying the usage text and an exit
 * code, and escapes text for printing. parseCommandLine first has reorderArgs move every argument
 * that starts with '-' ahead of the rest. It then reads flags until the first non-flag or "--",
 * finds each name in the registry and sets that flag's bool through its member pointer. The first
 * argument left over becomes the mask. quote and escapeControls share appendEscaped, which walks
 * the text with decodeUtf8 and uses printable and appendHex to write escapes.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "app/messages.h"

namespace kodrena::app {

namespace {

// The option registry: looked up by exact name; the list in the usage text is
// sorted by name, whatever the order here.
struct Flag {
    std::string_view name;
    std::string_view help;
    std::string_view defaultText;
    // The bool field of Options that this flag sets; parseCommandLine assigns through it.
    bool Options::*value;
};

constexpr std::array<Flag, 4> registry{{
    {"no-bom", messages::helpNoBom, "false", &Options::noBom},
    {"no-backup", messages::helpNoBackup, "false", &Options::noBackup},
    {"dry-run", messages::helpDryRun, "false", &Options::dryRun},
    {"r", messages::helpRecursive, "false", &Options::recursive},
}};

// A linear search that returns null for any unregistered name, "help" and "h" included;
// parseCommandLine handles those two itself.
const Flag* lookup(std::string_view name) {
    for (const Flag& f : registry)
        if (f.name == name) return &f;
    return nullptr;
}

// Only these twelve exact spellings are accepted; "yes" or an empty value gives nullopt.
std::optional<bool> parseBool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

std::string optionList() {
    std::array<const Flag*, registry.size()> sorted;
    std::transform(registry.begin(), registry.end(), sorted.begin(), [](const Flag& f) { return &f; });
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out;
    for (const Flag* f : sorted) {
        std::string entry = "  -" + std::string(f->name);
        // A one-letter name leaves room for the help text on the same line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (char c : f->help) {
            entry += c;
            // Every line break inside the help text continues at the same indentation.
            if (c == '\n') entry += "    \t";
        }
        // Only defaults other than the zero value are shown; every flag here is false.
        if (f->defaultText != "false") entry += " (default " + std::string(f->defaultText) + ")";
        out += entry + "\n";
    }
    return out;
}

// With no message, the text is the usage text alone.
Exit usage(int code, std::string_view message = {}) {
    std::string text;
    if (!message.empty()) text = std::string(message) + "\n";
    return Exit{text + usageText(), code};
}

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed, so the caller escapes its
    // lead byte alone.
    if (i + len > s.size()) return 0;
    // Keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F and 0x7F >> 3 is 0x0F, so lead E2
    // contributes 0x02.
    cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        // Only the second byte uses the narrowed lo..hi range. That rejects overlong forms (E0
        // 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
        if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// Code points that a terminal would not show as a visible character: controls,
// spaces other than ' ', format characters, private use and noncharacters.
bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
    if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
    // The mask test matches the last two code points of every plane, for example U+FFFE and
    // U+1FFFF.
    if ((c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    // Rejects the private use area and every code point from U+F0000 up.
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Writes the most significant digit first: v=0x1B with 2 digits uses shifts 4 and 0, giving
    // "1b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

}  // namespace

std::vector<std::string> reorderArgs(const std::vector<std::string>& args) {
    std::vector<std::string> options, positional;
    // Keeps the original order within each group; an empty argument goes with the positionals, a
    // lone "-" with the options.
    for (const std::string& a : args) (!a.empty() && a[0] == '-' ? options : positional).push_back(a);
    options.insert(options.end(), positional.begin(), positional.end());
    return options;
}

std::expected<Options, Exit> parseCommandLine(const std::vector<std::string>& args) {
    const std::vector<std::string> list = reorderArgs(args);
    Options options;
    size_t i = 0;
    for (; i < list.size(); ++i) {
        const std::string& s = list[i];
        // Because options were moved to the front, the first argument that breaks here is the
        // first positional; a lone "-" also stops here and becomes the mask.
        if (s.size() < 2 || s[0] != '-') break;
        // The argument after "--" becomes the mask even if it starts with '-': "-r -- -x" gives
        // the mask "-x".
        if (s == "--") {
            ++i;
            break;
        }
        // One dash and two dashes are treated the same.
        std::string_view name = std::string_view(s).substr(s[1] == '-' ? 2 : 1);
        // Rejects names such as "---x" or "-=true".
        if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected(usage(2, messages::badSyntax(s)));
        std::string_view value;
        const size_t eq = name.find('=');
        const bool hasValue = eq != std::string_view::npos;
        if (hasValue) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Flag* flag = lookup(name);
        if (flag == nullptr) {
            if (name == "help" || name == "h") return std::unexpected(usage(0));
            return std::unexpected(usage(2, messages::undefinedFlag(name)));
        }
        bool v = true;
        if (hasValue) {
            auto parsed = parseBool(value);
            if (!parsed) return std::unexpected(usage(2, messages::invalidBoolean(quote(value), name)));
            v = *parsed;
        }
        // A later occurrence overrides an earlier one: "-r -r=false" leaves recursive false.
        options.*(flag->value) = v;
    }
    // With no positional argument left, the result is the usage text with code 0.
    if (i >= list.size()) return std::unexpected(usage(0));
    // Only the first positional argument counts; any others are ignored.
    options.mask = list[i];
    return options;
}

std::string usageText() {
    return messages::banner() + std::string(messages::notice) + std::string(messages::usageLine) +
           std::string(messages::optionsHeading) + optionList() + std::string(messages::examples);
}

namespace {

// Writes text with backslash escapes. Always escaped: bytes that begin no
// well-formed sequence, C0 controls and DEL, and C1 controls; when quoting
// (%q), also '"', '\\' and every code point a terminal would not show.
void appendEscaped(std::string& out, std::string_view text, bool quoting) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t len = decodeUtf8(text, i, c);
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
            // When not quoting, quotes and backslashes are copied unchanged.
            case '"': out += quoting ? "\\\"" : "\""; break;
            case '\\': out += quoting ? "\\\\" : "\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // C0 controls and DEL become two hex digits, so ESC is written as \x1b.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    appendHex(out, c, 2);
                } else if ((c >= 0x80 && c < 0xA0) || (quoting && !printable(c))) {
                    out += c < 0x10000 ? "\\u" : "\\U";
                    appendHex(out, c, c < 0x10000 ? 4 : 8);
                } else {
                    // Copies the original bytes of the sequence.
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
}

}  // namespace

std::string quote(std::string_view value) {
    std::string out = "\"";
    appendEscaped(out, value, true);
    return out + "\"";
}

std::string escapeControls(std::string_view text) {
    std::string out;
    // Reserves only the input size; any escapes make the result longer.
    out.reserve(text.size());
    appendEscaped(out, text, false);
    return out;
}

}  // namespace kodrena::app
