#include "platform/win32/wide_path.h"

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/win32/utf16.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

namespace {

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

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool equalsFold(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto up = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

size_t elementEnd(std::wstring_view path, size_t from) {
    while (from < path.size() && !isSeparator(path[from])) ++from;
    return from;
}

// Where a path starts, and for an absolute path the long form of its root
// ("\\?\C:\", "\\?\UNC\server\share"). The one parser of Windows roots.
struct Start {
    PathStart at;
    std::wstring root;
};

Start startOf(std::wstring_view path) {
    const auto element = [&](size_t from) {
        return std::wstring(path.substr(from, elementEnd(path, from) - from));
    };
    const auto next = [&](size_t from) { return std::min(elementEnd(path, from) + 1, path.size()); };
    // With the separator after it, where there is one.
    const auto through = [&](size_t end) { return end < path.size() ? end + 1 : end; };
    const auto absolute = [](size_t length, std::wstring root) {
        return Start{{length, true, false}, std::move(root)};
    };
    const bool twoSeparators = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    // The long form "\\?\" and the system's own "\??\": whatever follows
    // the prefix is a volume, a drive or "UNC\server\share".
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\??\\")) {
        const size_t end = elementEnd(path, 4);
        if (equalsFold(element(4), L"UNC")) {
            const size_t share = next(next(end));
            return absolute(through(elementEnd(path, share)), {});
        }
        return absolute(through(end), {});
    }
    // Device paths: "\\.\C:\", "//?/C:/", "\\.\UNC\server\share", "\\.\pipe\x".
    if (path.size() >= 3 && twoSeparators && (path[2] == L'.' || path[2] == L'?') &&
        (path.size() == 3 || isSeparator(path[3]))) {
        const size_t at = std::min<size_t>(4, path.size());
        const std::wstring device = element(at);
        const size_t end = elementEnd(path, at);
        if (device.size() == 2 && device[1] == L':' && end < path.size())
            return absolute(end + 1, L"\\\\?\\" + device + L"\\");
        if (equalsFold(device, L"UNC")) {
            const size_t host = next(end);
            const size_t share = next(host);
            return absolute(through(elementEnd(path, share)),
                            L"\\\\?\\UNC\\" + element(host) + L"\\" + element(share));
        }
        // A volume, a pipe, a console, NUL: whoever opens the path must be able
        // to tell that it is one, so it keeps its form.
        return {{0, false, true}, {}};
    }
    if (twoSeparators) {
        const size_t share = next(2);
        return absolute(through(elementEnd(path, share)),
                        L"\\\\?\\UNC\\" + element(2) + L"\\" + element(share));
    }
    if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2]))
        return absolute(3, L"\\\\?\\" + std::wstring(path.substr(0, 2)) + L"\\");
    // Relative to the current directory, to that of a drive ("C:x") or to
    // the current drive's root ("\x"): only the system can resolve "C:" or "\".
    if (path.size() >= 2 && path[1] == L':') return {{2, false, false}, {}};
    return {{!path.empty() && isSeparator(path[0]) ? size_t{1} : size_t{0}, false, false}, {}};
}

}  // namespace

PathStart pathStart(std::wstring_view path) { return startOf(path).at; }

std::wstring widenPath(const std::string& path) { return widenPath(toUtf16(path)); }

std::wstring widenPath(std::wstring wide) {
    if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\??\\")) return wide;

    Start start = startOf(wide);
    if (start.at.device) return wide;
    if (start.root.empty()) {
        // Only the start goes through GetFullPathNameW, never a name: it
        // strips trailing dots and spaces and maps device names.
        const size_t length = start.at.length;
        const std::wstring base = fullPath(length == 0 ? L"." : wide.substr(0, length));
        // No directory to start from: the path goes as it is, under the
        // system's own rules.
        if (base.empty()) return wide;
        wide = length < wide.size() ? base + L'\\' + wide.substr(length) : base;
        start = startOf(wide);
        if (start.root.empty()) return wide;  // no absolute path after all: left to the system
    }

    // "." and ".." fold as text, as the system folds them, never above the root.
    std::vector<std::wstring_view> names;
    for (size_t at = start.at.length; at < wide.size();) {
        const size_t end = elementEnd(wide, at);
        const std::wstring_view element = std::wstring_view(wide).substr(at, end - at);
        at = end + 1;
        if (element.empty() || element == L".") continue;
        if (element != L"..") {
            names.push_back(element);
        } else if (!names.empty()) {
            names.pop_back();
        }
    }
    std::wstring out = std::move(start.root);
    for (const std::wstring_view name : names) {
        if (!out.ends_with(L'\\')) out += L'\\';
        out += name;
    }
    if (isSeparator(wide.back()) && !out.ends_with(L'\\')) out += L'\\';
    return out;
}

}  // namespace kodrena::platform::win32
