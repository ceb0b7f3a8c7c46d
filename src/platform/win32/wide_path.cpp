#include "platform/win32/wide_path.h"

#include <windows.h>

#include "platform/win32/utf16.h"

namespace kodrena::platform::win32 {

namespace {

// Room below MAX_PATH for "\*" in a listing and for 8.3 names, as the
// system's own calls need for directories.
constexpr size_t classicLimit = MAX_PATH - 12;

std::wstring fullPath(const std::wstring& path) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full;
    // The current directory may change between the calls; try again then.
    for (int attempt = 0; n != 0 && attempt < 3; ++attempt) {
        full.assign(n, L'\0');
        const DWORD got = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
        if (got == 0) break;
        if (got < n) {
            full.resize(got);
            return full;
        }
        n = got;
    }
    return {};
}

}  // namespace

std::wstring widenPath(const std::string& path) {
    std::wstring wide = toUtf16(path);
    if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    // A short relative path can still be long once joined to the current directory.
    std::wstring full = fullPath(wide);
    if (full.size() < classicLimit) return wide;
    // After the long-form prefix the system no longer cleans the path, so it
    // has to be absolute and cleaned already: GetFullPathNameW has done that.
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace kodrena::platform::win32
