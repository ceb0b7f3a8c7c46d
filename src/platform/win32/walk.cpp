#include "platform/win32/walk.h"

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/utf16.h"
#include "platform/win32/wide_path.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform {

Disk& systemDisk() {
    static win32::SystemDisk disk;
    return disk;
}

namespace win32 {

DWORD Directory::identity(FileId& out) {
    if (!id) {
        FileId asked;
        if (const DWORD code = idOf(handle.get(), asked); code != 0) return code;
        id = asked;
    }
    out = *id;
    return 0;
}

DWORD Directory::volumeSerial(std::uint64_t& out) {
    FileId known;
    if (const DWORD code = identity(known); code != 0) return code;
    out = known.volume;
    return 0;
}

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isLongForm(std::wstring_view p) { return p.starts_with(L"\\\\?\\") || p.starts_with(L"\\??\\"); }

// The directories last reached, from the root down: a tree's files come
// directory by directory, and its directories one below another, so a walk
// mostly starts where the last one ended. Each step is held, and keyed by
// the text of its path in the long form.
struct Step {
    std::wstring key;
    DirectoryPtr directory;
};
struct Cache {
    // The last directory as the caller named it, and the current directory
    // then where that name is relative to it: the same name from another
    // current directory is another place.
    std::wstring named;
    std::wstring current;
    DirectoryPtr last;
    std::vector<Step> chain;
};
Cache cache;

std::wstring currentDirectory() {
    std::wstring cwd(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
        if (n == 0) return {};
        if (n < cwd.size()) {
            cwd.resize(n);
            return cwd;
        }
        cwd.assign(n, L'\0');
    }
    return {};
}

DWORD attributesAndTag(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& info) {
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ? 0 : GetLastError();
}

// The element `wide` of a walk, a directory held, the link rule applied where
// it is a link; `path` names the errors.
std::expected<DirectoryPtr, FileError> reachElement(const std::wstring& wide, const std::string& path) {
    Handle element = openPath(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, entryFlags);
    // A missing directory on the way reads as the system says of a whole path.
    if (!element.valid()) {
        const DWORD code = GetLastError();
        return fail(FileOp::open, code == ERROR_FILE_NOT_FOUND ? DWORD{ERROR_PATH_NOT_FOUND} : code, path);
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (const DWORD code = attributesAndTag(element.get(), info); code != 0)
        return fail(FileOp::open, code, path);
    std::wstring reached = wide;
    if (isLinkTag(info.FileAttributes, info.ReparseTag)) {
        const Handle link =
            openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, entryFlags);
        if (!link.valid()) return fail(FileOp::open, GetLastError(), path);
        element = openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
        if (!element.valid()) return fail(FileOp::open, GetLastError(), path);
        if (!linkAllowed(link.get(), element.get())) return fail(FileOp::open, Cause::untrustedLink, path);
        if (const DWORD code = attributesAndTag(element.get(), info); code != 0)
            return fail(FileOp::open, code, path);
        // The link is not held and could be pointed elsewhere: what is below
        // is reached by where the directory really is.
        reached = finalPath(element.get());
        if (reached.empty()) return fail(FileOp::open, GetLastError(), path);
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return fail(FileOp::open, ERROR_PATH_NOT_FOUND, path);
    return std::make_shared<Directory>(Directory{std::move(element), std::move(reached), std::nullopt});
}

// The walk from the root of `full` (the long form), reusing the steps of the
// last walk that it shares.
std::expected<DirectoryPtr, FileError> walk(const std::wstring& full, const std::string& path) {
    const size_t rootLength = pathStart(full).length;
    std::vector<Step> steps{{full.substr(0, rootLength), nullptr}};
    std::vector<std::wstring_view> names{{}};
    for (size_t at = rootLength; at < full.size();) {
        size_t end = at;
        while (end < full.size() && !isSeparator(full[end])) ++end;
        if (end > at) {
            steps.push_back({full.substr(0, end), nullptr});
            names.push_back(std::wstring_view(full).substr(at, end - at));
        }
        at = end + 1;
    }
    size_t shared = 0;
    while (shared < steps.size() && shared < cache.chain.size() &&
           cache.chain[shared].key == steps[shared].key)
        ++shared;
    cache.chain.resize(shared);
    cache.last = nullptr;
    if (shared == 0) {
        const std::wstring& root = steps[0].key;
        Handle h =
            openPath(root, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (!h.valid()) return fail(FileOp::open, GetLastError(), path);
        // A long form can name a pipe's or another device's root.
        if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular, path);
        cache.chain.push_back(
            {root, std::make_shared<Directory>(Directory{std::move(h), root, std::nullopt})});
        shared = 1;
    }
    for (size_t k = shared; k < steps.size(); ++k) {
        auto reached = reachElement(join(cache.chain[k - 1].directory->path, names[k]), path);
        if (!reached) return std::unexpected(std::move(reached.error()));
        cache.chain.push_back({std::move(steps[k].key), std::move(*reached)});
    }
    return cache.chain.back().directory;
}

// `named` split at its last element, after its start.
std::pair<std::wstring, std::wstring> split(const std::wstring& named, size_t startLength) {
    const size_t sep = named.find_last_of(L"\\/");
    const size_t cut = sep == std::wstring::npos || sep + 1 < startLength ? startLength : sep + 1;
    return {named.substr(0, cut), named.substr(cut)};
}

// The held directory that `named` (its path as the caller gave it) leads to.
std::expected<DirectoryPtr, FileError> reach(const std::wstring& named, const std::string& path) {
    const PathStart start = pathStart(named);
    if (start.device) return fail(FileOp::read, Cause::notRegular, path);
    std::wstring current = start.absolute ? std::wstring() : currentDirectory();
    if (cache.last != nullptr && cache.named == named && cache.current == current) return cache.last;
    std::wstring full = widenPath(named.empty() ? std::wstring(L".") : named);
    // No directory to start from: not a path this layer can walk.
    if (!isLongForm(full)) return fail(FileOp::open, ERROR_PATH_NOT_FOUND, path);
    auto reached = walk(full, path);
    if (!reached) return reached;
    cache.named = named;
    cache.current = std::move(current);
    cache.last = *reached;
    return reached;
}

bool isDirectoryName(std::wstring_view name) { return name.empty() || name == L"." || name == L".."; }

}  // namespace

void forgetDirectories() noexcept {
    cache.last = nullptr;
    cache.chain.clear();
}

Existence existenceAt(const std::wstring& wide) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return existenceOf(GetLastError());
    // A link answers for its target: a dangling one names no entry.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        const Handle target =
            openPath(wide, FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (!target.valid()) return existenceOf(GetLastError());
    }
    return Existence::exists;
}

std::expected<Place, FileError> SystemDisk::place(const std::string& path, FileOp deviceOp) {
    try {
        const std::wstring named = toUtf16(path);
        const PathStart start = pathStart(named);
        if (start.device) return fail(deviceOp, Cause::notRegular, path);
        auto [directory, name] = split(named, start.length);
        auto reached = isDirectoryName(name) ? reach(named, path) : reach(directory, path);
        if (!reached) return std::unexpected(std::move(reached.error()));
        return Place{std::move(*reached), std::move(name)};
    } catch (const std::bad_alloc&) {
        return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, path);
    }
}

std::expected<DirectoryPtr, FileError> SystemDisk::directory(const std::string& path) {
    try {
        return reach(toUtf16(path), path);
    } catch (const std::bad_alloc&) {
        return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, path);
    }
}

std::optional<Listing> SystemDisk::list(const std::string& dir) {
    try {
        auto directory = this->directory(dir);
        if (!directory) return std::nullopt;
        Listing listing;
        // The identity asks for the volume's serial, kept for the files in it.
        if ((*directory)->identity(listing.id) != 0) return std::nullopt;
        WIN32_FIND_DATAW data;
        const std::wstring pattern = join((*directory)->path, L"*");
        HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
        // Nothing matched: an empty directory (a drive's root has no "." entry).
        if (find == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
            return std::nullopt;
        }
        try {
            do {
                const std::wstring_view name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const Kind kind = isLinkTag(data.dwFileAttributes, data.dwReserved0)        ? Kind::link
                                  : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory
                                                                                            : Kind::file;
                listing.entries.push_back({toUtf8(name), kind});
                // A failure part way ends the listing with what was read.
            } while (FindNextFileW(find, &data));
        } catch (const std::bad_alloc&) {
            // What was read so far.
        }
        FindClose(find);
        return listing;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<Kind> SystemDisk::kind(const std::string& path, bool followLast) {
    try {
        const std::wstring named = toUtf16(path);
        if (pathStart(named).device) return Kind::other;
        auto place = this->place(path, FileOp::read);
        if (!place) return std::nullopt;
        if (isDirectoryName(place->name)) return Kind::directory;
        const std::wstring wide = join(place->directory->path, place->name);
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            WIN32_FIND_DATAW found;
            HANDLE find =
                FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
            // Without the tag it is taken for a link: never wrongly descended into.
            const bool link =
                find == INVALID_HANDLE_VALUE || isLinkTag(found.dwFileAttributes, found.dwReserved0);
            if (find != INVALID_HANDLE_VALUE) FindClose(find);
            if (link) {
                if (!followLast) return Kind::link;
                const Handle entry =
                    openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING, entryFlags);
                const Handle target = openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareAll,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
                if (!entry.valid() || !target.valid() || !linkAllowed(entry.get(), target.get()))
                    return std::nullopt;
                FILE_ATTRIBUTE_TAG_INFO info{};
                if (attributesAndTag(target.get(), info) != 0) return std::nullopt;
                if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::directory;
                return GetFileType(target.get()) == FILE_TYPE_DISK ? Kind::file : Kind::other;
            }
        }
        return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::file;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

Existence SystemDisk::exists(const std::string& path) {
    try {
        const std::wstring named = toUtf16(path);
        const PathStart start = pathStart(named);
        const auto [directory, name] = split(named, start.length);
        // Beside the directory last reached, by the path it was reached by.
        std::wstring wide;
        if (!start.device && !isDirectoryName(name) && cache.last != nullptr && cache.named == directory &&
            cache.current == (start.absolute ? std::wstring() : currentDirectory()))
            wide = join(cache.last->path, name);
        else
            wide = widenPath(named);
        return existenceAt(wide);
    } catch (const std::bad_alloc&) {
        return Existence::failed;
    }
}

}  // namespace win32
}  // namespace kodrena::platform
