#pragma once
// Paths at the boundary of the Win32 calls.
#include <cstddef>
#include <string>
#include <string_view>

namespace kodrena::platform::win32 {

// The UTF-16 path to hand to the system, in the long form
// "\\?\C:\..." or "\\?\UNC\server\share\...", so that it reaches exactly the
// entry it names and no length limit applies.
//
// Only the part that needs the system's rules is resolved: the drive, share
// or device at the start, the current directory (of the drive) for a relative
// path, "/" as a separator, runs of separators, and "." and ".." elements,
// which fold as text and never climb above a root. Every name element is then
// appended exactly: the system's cleaning would strip a trailing dot or space
// ("x.txt." would open "x.txt") and turn "nul.txt" or "con" into devices,
// and the names a listing returns must reach those very entries.
//
// A path already in the long form "\\?\..." or in the system's own form
// "\??\..." goes as it is: both bypass the cleaning. So does a device path
// that names no drive or share ("\\.\pipe\x", "\\.\nul", "\\.\C:"), so
// that the caller can still tell that it names a device.
std::wstring widenPath(const std::string& path);
std::wstring widenPath(std::wstring path);

// How a path starts: the part of it that names a root, a drive or a device
// rather than a name. Long forms ("\\?\C:\", "\??\C:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\") are roots as they stand.
struct PathStart {
    std::size_t length = 0;  // characters, a separator after a root included
    bool absolute = false;   // a root: the current directory plays no part
    bool device = false;     // a device path naming no drive or share ("\\.\pipe\x", "\\.\NUL")
};
PathStart pathStart(std::wstring_view path);

}  // namespace kodrena::platform::win32
