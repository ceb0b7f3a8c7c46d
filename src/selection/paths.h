#pragma once
// Taking paths apart and putting them together, as pure text. Two flavours:
// Windows ('\' and '/' both separate, volume prefixes, results use '\') and
// POSIX ('/' alone separates, no volume prefix, '\' is an ordinary character).
// Both are compiled everywhere so the Windows rules are testable on any host.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace kodrena::selection {

enum class Flavour { windows, posix };

// The rules of the system this build runs on.
inline constexpr Flavour hostFlavour = platform::isWindows ? Flavour::windows : Flavour::posix;

// Whether c separates path elements in the flavour.
[[nodiscard]] constexpr bool isSeparator(char c, Flavour flavour) {
    return c == '/' || (flavour == Flavour::windows && c == '\\');
}

// The separator that paths built here use.
[[nodiscard]] constexpr char separator(Flavour flavour) { return flavour == Flavour::windows ? '\\' : '/'; }

// Length in bytes of the leading drive, share or device name ('C:',
// '\\host\share', '\\?\C:'); 0 when there is none, always 0 for POSIX.
[[nodiscard]] std::size_t volumePrefix(std::string_view path, Flavour flavour);

// Whether the text holds '*', '?' or '['.
[[nodiscard]] bool holdsWildcards(std::string_view text);

struct SplitPath {
    std::string dir;   // up to and including the last separator behind the volume prefix
    std::string name;  // the rest
};

// Splits at the last separator behind the volume prefix; dir + name is the path.
[[nodiscard]] SplitPath split(std::string_view path, Flavour flavour);
// Where split cuts: the length of its dir.
[[nodiscard]] std::size_t splitPoint(std::string_view path, Flavour flavour);

// The shortest equivalent path by text alone: no "." elements, no empty
// elements, ".." folded where it can be, no trailing separator; "" -> ".".
[[nodiscard]] std::string clean(std::string_view path, Flavour flavour);

// The directory a recursive search starts from: the cleaned part before the
// last element ('src/*.pas' -> 'src', '*.pas' -> '.', 'C:*.pas' -> 'C:.').
[[nodiscard]] std::string directoryPart(std::string_view mask, Flavour flavour);

// The last element, trailing separators ignored; "" -> "."; a bare root or
// volume gives a single separator.
[[nodiscard]] std::string lastElement(std::string_view path, Flavour flavour);

// The path of `name` inside `dir`, cleaned ('.' and 'a' -> 'a', 'C:.' and
// 'a' -> 'C:a'). An empty dir gives the cleaned name.
[[nodiscard]] std::string join(std::string_view dir, std::string_view name, Flavour flavour);

}  // namespace kodrena::selection
