#pragma once
// The system's message text for a Win32 error code.
#include <string>

namespace kodrena::platform::win32 {

// English (United States) when the system has it, else in the language the
// system chooses, else "winapi error #<code>"; line ends at the end removed.
std::string systemMessage(unsigned long code);

}  // namespace kodrena::platform::win32
