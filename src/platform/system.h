#pragma once
// Facts about the system this build is for.

namespace kodrena::platform {

// True in the Windows build: paths follow Windows rules, '\' joins them.
inline constexpr bool isWindows = KODRENA_WINDOWS;

}  // namespace kodrena::platform
