#pragma once
// A measuring build (KODRENA_COUNT_CALLS) counts the Win32 calls this layer
// makes and prints the counts to stderr when the process ends: what a file
// costs in calls, which a profile under Wine does not tell apart from Wine's
// own work. Included after <windows.h>; in other builds it changes nothing.
#if KODRENA_COUNT_CALLS

namespace kodrena::platform::win32 {
// `name` is a string literal; its address names the call.
void countCall(const char* name) noexcept;
}  // namespace kodrena::platform::win32

// The call's name, then the very function: the macro is not expanded again
// inside itself, so ::f is the system's.
#define KODRENA_COUNTED(f) (::kodrena::platform::win32::countCall(#f), ::f)

// A call made through a pointer, counted where it is made.
#define KODRENA_COUNT(f) ::kodrena::platform::win32::countCall(#f)

#define CloseHandle KODRENA_COUNTED(CloseHandle)
#define CreateFileW KODRENA_COUNTED(CreateFileW)
#define DeleteFileW KODRENA_COUNTED(DeleteFileW)
#define DeviceIoControl KODRENA_COUNTED(DeviceIoControl)
#define FindClose KODRENA_COUNTED(FindClose)
#define FindFirstFileExW KODRENA_COUNTED(FindFirstFileExW)
#define FindNextFileW KODRENA_COUNTED(FindNextFileW)
#define GetCurrentDirectoryW KODRENA_COUNTED(GetCurrentDirectoryW)
#define GetFileAttributesExW KODRENA_COUNTED(GetFileAttributesExW)
#define GetFileAttributesW KODRENA_COUNTED(GetFileAttributesW)
#define GetFileInformationByHandle KODRENA_COUNTED(GetFileInformationByHandle)
#define GetFileInformationByHandleEx KODRENA_COUNTED(GetFileInformationByHandleEx)
#define GetFileType KODRENA_COUNTED(GetFileType)
#define GetFinalPathNameByHandleW KODRENA_COUNTED(GetFinalPathNameByHandleW)
#define GetFullPathNameW KODRENA_COUNTED(GetFullPathNameW)
#define GetKernelObjectSecurity KODRENA_COUNTED(GetKernelObjectSecurity)
#define ReOpenFile KODRENA_COUNTED(ReOpenFile)
#define ReadFile KODRENA_COUNTED(ReadFile)
#define SetFileInformationByHandle KODRENA_COUNTED(SetFileInformationByHandle)
#define SetKernelObjectSecurity KODRENA_COUNTED(SetKernelObjectSecurity)
#define WriteConsoleW KODRENA_COUNTED(WriteConsoleW)
#define WriteFile KODRENA_COUNTED(WriteFile)

#else
#define KODRENA_COUNT(f) static_cast<void>(0)
#endif
