#pragma once
// Paths at the boundary of the Win32 calls.
#include <string>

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

}  // namespace kodrena::platform::win32
