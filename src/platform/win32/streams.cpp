#include "platform/streams.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/utf16.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform {

namespace {

enum class Kind { console, pipe, file };

struct Target {
    HANDLE handle;
    Kind kind;
};

Target detect(DWORD which) noexcept {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {nullptr, Kind::file};
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(h);
    const bool typeFailed = type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
    DWORD mode = 0;
    // A character device that is no console, such as NUL, is written like a file.
    if ((type == FILE_TYPE_CHAR || typeFailed) && GetConsoleMode(h, &mode)) return {h, Kind::console};
    if (type == FILE_TYPE_PIPE) return {h, Kind::pipe};
    return {h, Kind::file};
}

// Fixed at the first write for the rest of the process.
const Target& target(Stream stream) noexcept {
    static const Target out = detect(STD_OUTPUT_HANDLE);
    static const Target err = detect(STD_ERROR_HANDLE);
    return stream == Stream::out ? out : err;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The console takes characters, not bytes: whatever its code page, the text
// shows as written. Converted piecewise, so no large buffer is needed.
void writeConsole(HANDLE h, std::string_view text) noexcept {
    constexpr size_t piece = 8192;
    while (!text.empty()) {
        size_t cut = std::min(text.size(), piece);
        // Cut only before a byte that can begin a sequence (after at most
        // three steps back any sequence has been passed), so that the pieces
        // convert as the whole would.
        for (int back = 0; back < 3 && cut < text.size() && continuation(text[cut]); ++back) --cut;
        std::wstring wide;
        try {
            wide = win32::toUtf16(text.substr(0, cut), win32::Surrogates::replace);
        } catch (...) {
            return;
        }
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD written = 0;
            if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
                written == 0)
                return;
            rest.remove_prefix(std::min<size_t>(written, rest.size()));
        }
        text.remove_prefix(cut);
    }
}

// Pipes and files get the UTF-8 bytes as they are: no BOM, no CR added.
void writeBytes(HANDLE h, std::string_view text) noexcept {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 0x40000000));
        if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

}  // namespace

void write(Stream stream, std::string_view text) noexcept {
    const Target& t = target(stream);
    if (t.handle == nullptr) return;
    if (t.kind == Kind::console)
        writeConsole(t.handle, text);
    else
        writeBytes(t.handle, text);
}

}  // namespace kodrena::platform
