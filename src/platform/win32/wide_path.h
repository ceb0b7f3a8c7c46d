#pragma once
// Paths at the boundary of the Win32 calls.
#include <string>

namespace kodrena::platform::win32 {

// The UTF-16 path to hand to the system. A path whose absolute form reaches
// the classic limit of 260 characters is given in the long form "\\?\C:\..."
// or "\\?\UNC\server\share\...", made from its absolute, cleaned form; every
// other path goes as it is, under the system's usual rules.
std::wstring widenPath(const std::string& path);

}  // namespace kodrena::platform::win32
