/*
 * Turns a Win32 error code into the system's message text in UTF-8, or into a numbered fallback
 * when no message is found.
 */
#include "platform/win32/error_text.h"

#include <windows.h>

#include "platform/win32/utf16.h"

namespace kodrena::platform::win32 {

std::string systemMessage(unsigned long code) {
    // FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS:
    // insert markers such as %1 stay as they stand.
    constexpr DWORD flags = 0x3200;
    // Tries the first language, then 0; a failure with both leads to the fallback.
    for (const DWORD language : {DWORD{0x0409}, DWORD{0}}) {
        wchar_t buffer[300];
        DWORD n = FormatMessageW(flags, nullptr, code, language, buffer, 300, nullptr);
        if (n == 0) continue;
        while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
        return toUtf8(std::wstring_view(buffer, n));
    }
    return "winapi error #" + std::to_string(code);
}

}  // namespace kodrena::platform::win32
