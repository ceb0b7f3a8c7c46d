#pragma once
// UTF-16 exists only inside the Win32 layer; these convert at its boundary.
#include <string>
#include <string_view>

namespace kodrena::platform::win32 {

// Unpaired surrogates (possible in Windows names and command lines) become
// their generalised three-byte form, so that a name read from the system
// turns back into the same UTF-16 name.
std::string toUtf8(std::wstring_view wide);

enum class Surrogates { keep, replace };

// Bytes that do not begin a well-formed sequence each become one U+FFFD.
// With Surrogates::keep, the three-byte form of a lone surrogate that toUtf8
// makes is turned back into that unit; with replace it is ill-formed too.
std::wstring toUtf16(std::string_view text, Surrogates surrogates = Surrogates::keep);

}  // namespace kodrena::platform::win32
