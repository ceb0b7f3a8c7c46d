#pragma once
// Windows code page 1250 to UTF-8, and the byte order mark written in front
// of UTF-8 output.
#include <cstddef>
#include <string>
#include <string_view>

namespace kodrena::encoding {

// The UTF-8 byte order mark (U+FEFF), EF BB BF.
inline constexpr std::string_view utf8BOM{"\xEF\xBB\xBF", 3};

// Returns prefix followed by content decoded from code page 1250 to UTF-8.
// Every byte maps by itself: 00-7F unchanged, 80-FF by Microsoft's table for
// the code page, the five bytes it leaves undefined (81 83 88 90 98) to U+FFFD.
// The result is allocated once, at its exact size, so passing utf8BOM as the
// prefix costs no second copy. The output is never shorter than the input
// nor longer than three times it, is always well-formed and never begins
// with EF BB BF itself.
// Throws std::bad_alloc when the result cannot be allocated, and nothing else.
[[nodiscard]] std::string decodeCP1250(std::string_view content, std::string_view prefix = {});

// The same decoding in pieces, for output that is written as it is made:
// the exact length of the UTF-8 text, and the writing of exactly that many
// bytes at out (returning the end). Pieces cut anywhere decode to the whole
// text one after the other, since every byte maps by itself.
[[nodiscard]] std::size_t decodedSizeCP1250(std::string_view content) noexcept;
char* decodeCP1250Into(std::string_view content, char* out) noexcept;

}  // namespace kodrena::encoding
