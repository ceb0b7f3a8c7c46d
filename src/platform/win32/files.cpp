#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/win32/error_text.h"
#include "platform/win32/utf16.h"
#include "platform/win32/wide_path.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform {

namespace {

using win32::widenPath;

// FILE_SHARE_READ | FILE_SHARE_WRITE: others may read and write a file while
// it is open here, but not delete or rename it, nor a directory we hold.
constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD shareAll = shareReadWrite | FILE_SHARE_DELETE;
// The entry itself, whatever it is: a link is not followed, a directory opens.
constexpr DWORD entryFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
// ReadFile and WriteFile take at most a DWORD; stay well below it.
constexpr size_t ioChunk = size_t{1} << 30;
// A copy goes through a buffer this large, which stays in the caches.
constexpr std::uint64_t copyChunk = std::uint64_t{256} << 10;
// Enough of a file to tell a binary one by a NUL byte before reading it all.
constexpr size_t headBytes = size_t{64} << 10;
// What a backup is written under until it is complete. A killed run's
// leftover is removed by the next run that backs up the same file.
constexpr std::wstring_view temporarySuffix = L".~kodrena-tmp~";

HANDLE raw(const Handle& h) { return reinterpret_cast<HANDLE>(h.native()); }
Handle own(HANDLE h) { return Handle(reinterpret_cast<std::intptr_t>(h)); }
Handle openHandle(const std::wstring& wide, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return own(CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

// The one place where Win32 error codes become what the layer above sees.
Failure failure(FileOp op, DWORD code) {
    Failure f{op, Cause::system, {}};
    if (op == FileOp::open && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS))
        f.cause = Cause::nameTaken;
    f.message = win32::systemMessage(code);
    return f;
}
std::unexpected<Failure> fail(FileOp op, DWORD code) { return std::unexpected(failure(op, code)); }
std::unexpected<Failure> fail(FileOp op, Cause cause) { return std::unexpected(Failure{op, cause, {}}); }

Presence presenceOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return Presence::missing;
        // Longer numbers make longer names, and a name that is not allowed
        // stays so whatever number follows.
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return Presence::badName;
        default:
            return Presence::failed;
    }
}

// Symbolic links and junctions (name surrogates) are links: never followed
// into by a listing and never a directory themselves.
bool isLinkTag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag & 0x20000000) != 0;
}

bool isLinkEntry(const std::wstring& wide, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    // Without the tag it is taken for a link: never wrongly descended into.
    if (find == INVALID_HANDLE_VALUE) return true;
    FindClose(find);
    return isLinkTag(data.dwFileAttributes, data.dwReserved0);
}

// The attributes of what a link points to; 0 or the error code.
DWORD targetAttributes(const std::wstring& wide, DWORD& attributes) {
    const Handle h = openHandle(wide, FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.valid()) return GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(raw(h), &info)) return GetLastError();
    attributes = info.dwFileAttributes;
    return 0;
}

bool namesDirectory(const std::wstring& wide) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Presence presenceWide(const std::wstring& wide) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return presenceOf(GetLastError());
    // A link answers for its target: a dangling one names no entry.
    if (isLinkEntry(wide, data.dwFileAttributes)) {
        DWORD attributes = 0;
        if (const DWORD code = targetAttributes(wide, attributes); code != 0) return presenceOf(code);
    }
    return Presence::exists;
}

// --- what an open handle is ------------------------------------------------

struct Info {
    DWORD attributes = 0;
    DWORD tag = 0;  // the reparse tag, for a reparse point

    bool isLink() const { return isLinkTag(attributes, tag); }
    bool isDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// The kind of what the handle names; 0 or the error code.
DWORD kindOf(HANDLE h, Info& out) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return GetLastError();
    out.attributes = info.FileAttributes;
    out.tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
    return 0;
}

// What names the file on its volume; 0 or the error code. Asked only where
// the identity is needed: the volume's serial can cost more than the rest of
// a file's opening (Wine asks its mount manager for it).
DWORD idOf(HANDLE h, FileId& out) {
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, info.FileId.Identifier, 8);
        std::memcpy(&high, info.FileId.Identifier + 8, 8);
        // NTFS numbers fit the low half; ReFS ones are folded into it.
        out = {info.VolumeSerialNumber, low ^ high};
        return 0;
    }
    // File systems without 128-bit numbers (FAT, some shares) answer here.
    BY_HANDLE_FILE_INFORMATION old;
    if (!GetFileInformationByHandle(h, &old)) return GetLastError();
    out = {old.dwVolumeSerialNumber, (std::uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow};
    return 0;
}

// The kind and size of what the handle names; 0 or the error code. Two
// queries that cost little: GetFileInformationByHandle would give both in
// one, but asks for the volume's serial too, as dear as idOf under Wine.
DWORD lookAt(HANDLE h, Info& out, std::uint64_t& size) {
    if (const DWORD code = kindOf(h, out); code != 0) return code;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return GetLastError();
    size = static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0));
    return 0;
}

// A device (NUL, CON, COM1, on older systems also "nul.txt"), a pipe or a
// volume rather than a file: opening one may have effects, so it is told by
// the name alone. The literal "\\?\" form names no DOS device.
bool namesDevice(const std::wstring& wide) {
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\??\\")) return false;
    if (wide.starts_with(L"\\\\.\\"))
        return !(wide.size() >= 7 && wide[5] == L':' && (wide[6] == L'\\' || wide[6] == L'/'));
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH, buffer, nullptr);
    // The full form of a device name is short; a longer one is a path.
    return n > 0 && n < MAX_PATH && std::wstring_view(buffer, n).starts_with(L"\\\\.\\");
}

// --- owners ------------------------------------------------------------------

using Sid = std::vector<BYTE>;

Sid copySid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    const auto* p = static_cast<const BYTE*>(sid);
    return Sid(p, p + GetLengthSid(sid));
}

// Who owns what the handle (opened with READ_CONTROL) names; empty when unknown.
Sid ownerOf(HANDLE h) {
    DWORD needed = 0;
    GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> sd(needed);
    if (!GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, sd.data(), needed, &needed)) return {};
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted)) return {};
    return copySid(owner);
}

// The owners a file of ours can have: the user, and the token's default owner
// for what it creates (the Administrators group for an elevated administrator).
const std::vector<Sid>& ourOwners() {
    static const std::vector<Sid> owners = [] {
        std::vector<Sid> sids;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
        for (const TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
            DWORD needed = 0;
            GetTokenInformation(token, which, nullptr, 0, &needed);
            std::vector<BYTE> buffer(needed);
            if (needed == 0 || !GetTokenInformation(token, which, buffer.data(), needed, &needed)) continue;
            const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
            if (Sid s = copySid(sid); !s.empty()) sids.push_back(std::move(s));
        }
        CloseHandle(token);
        return sids;
    }();
    return owners;
}

// A link is followed only where its owner could have reached the target
// himself: it is ours, or its owner owns the target too.
bool linkRuleAllows(const std::wstring& wide) {
    const Handle link = openHandle(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING, entryFlags);
    if (!link.valid()) return false;
    const Sid linkOwner = ownerOf(raw(link));
    if (linkOwner.empty()) return false;
    for (const Sid& ours : ourOwners())
        if (ours == linkOwner) return true;
    const Handle target = openHandle(wide, READ_CONTROL, shareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!target.valid()) return false;
    return ownerOf(raw(target)) == linkOwner;
}

// --- paths -------------------------------------------------------------------

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// How much of a path names a root rather than a directory on the way:
// "C:\", "C:", "\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\".
size_t rootLength(std::string_view p) {
    auto element = [&](size_t i) {
        while (i < p.size() && !isSeparator(p[i])) ++i;
        return i;
    };
    auto separator = [&](size_t i) { return i < p.size() && isSeparator(p[i]) ? i + 1 : i; };
    auto drive = [&](size_t i) {
        return i + 1 < p.size() && p[i + 1] == ':' && ((p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'z');
    };
    // "\\?\", "\\.\" and "\??\"
    if (p.size() >= 4 && isSeparator(p[0]) && (isSeparator(p[1]) || p[1] == '?') && (p[2] == '?' || p[2] == '.') &&
        isSeparator(p[3])) {
        if (p.size() >= 8 && (p[4] | 0x20) == 'u' && (p[5] | 0x20) == 'n' && (p[6] | 0x20) == 'c' &&
            isSeparator(p[7]))
            return separator(element(separator(element(8))));
        if (drive(4)) return separator(6);
        return separator(element(4));
    }
    if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) return separator(element(separator(element(2))));
    if (drive(0)) return separator(2);
    return separator(0);
}

struct Split {
    std::string directory;  // empty for the current directory
    std::string name;
    size_t root = 0;  // how much of `directory` is its root
};

Split splitPath(const std::string& path) {
    Split s;
    s.root = rootLength(path);
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut < s.root) {
        s.directory = path.substr(0, s.root);
        s.name = path.substr(s.root);
        return s;
    }
    size_t end = cut;
    while (end > s.root && isSeparator(path[end - 1])) --end;
    s.directory = path.substr(0, std::max(end, s.root));
    s.name = path.substr(cut + 1);
    return s;
}

// A name beside a directory: the name as it is, never cleaned by the system's
// rules for whole paths. A held directory's path is in the long form already
// (widenPath, or the system's final path), so no length limit applies.
std::wstring join(std::wstring directory, std::wstring_view name) {
    if (directory.empty()) return std::wstring(name);
    const bool driveOnly = directory.size() == 2 && directory[1] == L':';
    if (!driveOnly && directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    directory += name;
    return directory;
}

// The path a held directory was reached by, kept with the handle: names
// beside it are reached the same way. While we hold it the directory cannot
// be renamed or removed (no FILE_SHARE_DELETE), so the path keeps leading there.
struct HeldDirectory {
    std::wstring path;
    void operator()(const Handle* h) const noexcept { delete h; }
};

std::shared_ptr<const Handle> holdDirectory(Handle h, std::wstring path) {
    return std::shared_ptr<const Handle>(new Handle(std::move(h)), HeldDirectory{std::move(path)});
}

// The current path of what a handle names, in the "\\?\" form; empty when the
// system cannot tell.
std::wstring finalPath(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.assign(n, L'\0');
    }
    return {};
}

std::wstring directoryPath(const std::shared_ptr<const Handle>& directory) {
    if (directory == nullptr) return {};
    if (const auto* held = std::get_deleter<HeldDirectory>(directory)) return held->path;
    return finalPath(raw(*directory));
}

// The path of `name` beside the listed entry; empty when it cannot be told.
std::wstring beside(const std::shared_ptr<const Handle>& directory, std::string_view name) {
    const std::wstring path = directoryPath(directory);
    if (path.empty()) return {};
    return join(path, win32::toUtf16(name));
}

// The directory last held for a file, kept (and so still held) for the files
// after it: a tree's files come directory by directory, and each walk costs
// an open and a query per element. It is the directory as it was reached
// then; while it is held its path keeps leading there, as below.
struct DirectoryCache {
    std::string path;   // as the caller named it, so the walk would be the same
    std::wstring full;  // and in full: another current directory is another place
    std::shared_ptr<const Handle> handle;
};
DirectoryCache lastDirectory;

std::expected<std::shared_ptr<const Handle>, Failure> walkDirectory(const Split& path, std::wstring wide);

// Opens every directory on the way of a path, refusing a link that the link
// rule does not allow, and returns the last one, held; the same object for
// the next path of the same directory.
std::expected<std::shared_ptr<const Handle>, Failure> openDirectory(const Split& path) {
    std::wstring full = widenPath(path.directory.empty() ? "." : path.directory);
    if (lastDirectory.handle && lastDirectory.path == path.directory && lastDirectory.full == full)
        return lastDirectory.handle;
    auto opened = walkDirectory(path, full);
    if (!opened) return opened;
    try {
        lastDirectory = {path.directory, std::move(full), *opened};
    } catch (const std::bad_alloc&) {
        lastDirectory = {};  // not kept: the next file walks again
    }
    return opened;
}

// The walk itself. While a directory is held it cannot be swapped, so the
// next element is opened under it; once the last one is held, the file
// systems refuse to rename any directory above it (one with open files
// inside), so its path keeps leading there. `wide` is the whole path in full.
std::expected<std::shared_ptr<const Handle>, Failure> walkDirectory(const Split& path, std::wstring wide) {
    std::vector<Handle> held;
    Handle current;
    bool throughLink = false;
    const std::string& dir = path.directory;
    for (size_t at = path.root; at < dir.size();) {
        if (isSeparator(dir[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < dir.size() && !isSeparator(dir[end])) ++end;
        const std::wstring wide = widenPath(dir.substr(0, end));
        at = end;
        if (namesDevice(wide)) return fail(FileOp::read, Cause::notRegular);
        Handle element = openHandle(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, entryFlags);
        // A missing directory on the way reads as the system says of a whole path.
        if (!element.valid()) {
            const DWORD code = GetLastError();
            return fail(FileOp::open, code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code);
        }
        Info info;
        if (const DWORD code = kindOf(raw(element), info); code != 0) return fail(FileOp::open, code);
        if (info.isLink()) {
            if (!linkRuleAllows(wide)) return fail(FileOp::open, Cause::untrustedLink);
            throughLink = true;
            held.push_back(std::move(element));
            element = openHandle(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
            if (!element.valid()) return fail(FileOp::open, GetLastError());
            if (const DWORD code = kindOf(raw(element), info); code != 0) return fail(FileOp::open, code);
        }
        if (!info.isDirectory()) return fail(FileOp::open, ERROR_PATH_NOT_FOUND);
        if (current.valid()) held.push_back(std::move(current));
        current = std::move(element);
    }
    if (!current.valid()) {
        // A root, or the current directory: nothing on the way to check.
        current = openHandle(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (!current.valid()) return fail(FileOp::open, GetLastError());
    }
    // A link on the way is not held once this returns, and could be pointed
    // elsewhere: the directory is then reached by where it really is.
    if (throughLink) {
        if (std::wstring real = finalPath(raw(current)); !real.empty()) wide = std::move(real);
    }
    try {
        return holdDirectory(std::move(current), std::move(wide));
    } catch (const std::bad_alloc&) {
        return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY);
    }
}

// The directory a file really is in, from the file's own final path.
std::expected<std::pair<std::shared_ptr<const Handle>, std::string>, Failure> realPlace(HANDLE file) {
    const std::wstring path = finalPath(file);
    if (path.empty()) return fail(FileOp::open, GetLastError());
    const size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut == 0) return fail(FileOp::open, ERROR_INVALID_NAME);
    // Keep the separator of a root ("\\?\C:\").
    std::wstring directory = path.substr(0, path[cut - 1] == L':' ? cut + 1 : cut);
    Handle h = openHandle(directory, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.valid()) return fail(FileOp::open, GetLastError());
    return std::pair{holdDirectory(std::move(h), std::move(directory)), win32::toUtf8(path.substr(cut + 1))};
}

// Reads into p[0, n) from `offset` until it is full or the file ends; the
// count read, and the error code in err when a read failed.
size_t readAt(HANDLE h, std::uint64_t offset, char* p, size_t n, DWORD& err) {
    size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD read = 0;
        if (!ReadFile(h, p + got, static_cast<DWORD>(std::min(n - got, ioChunk)), &read, &at)) {
            err = GetLastError();
            if (err == ERROR_HANDLE_EOF) err = 0;
            break;
        }
        if (read == 0) break;
        got += read;
    }
    return got;
}

bool holdsNul(std::string_view bytes) { return std::memchr(bytes.data(), 0, bytes.size()) != nullptr; }

// The whole content from `offset` on, appended; 0 or the error code.
DWORD readToEnd(HANDLE h, std::string& data) {
    char chunk[65536];
    for (;;) {
        DWORD err = 0;
        const size_t got = readAt(h, data.size(), chunk, sizeof chunk, err);
        if (err != 0) return err;
        if (got == 0) return 0;
        data.append(chunk, got);
    }
}

// Sets what to do with a handle's file when it is closed: delete it or not.
bool setDeleteOnClose(HANDLE h, bool remove) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// A new file we could not finish goes again; 0 or the error code of the open.
void discard(Handle& h, const std::wstring& wide) {
    const bool marked = setDeleteOnClose(raw(h), true);
    h.reset();
    if (!marked) DeleteFileW(wide.c_str());
}

// Codes of a file system that keeps no access lists (FAT, some shares).
bool noSecurityHere(DWORD code) {
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// The security descriptor of what the handle names, self-relative; empty with
// the code in err when it cannot be read. Most fit the first buffer, so one
// call reads them.
std::vector<BYTE> securityOf(HANDLE h, SECURITY_INFORMATION which, DWORD& err) {
    std::vector<BYTE> sd(1024);
    err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD needed = 0;
        if (GetKernelObjectSecurity(h, which, sd.data(), static_cast<DWORD>(sd.size()), &needed)) return sd;
        err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER || needed <= sd.size()) return {};
        sd.resize(needed);
    }
    return {};
}

// Whether two security descriptors name the same owner and group.
bool sameOwners(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    if (a.empty() || b.empty()) return false;
    auto* x = const_cast<BYTE*>(a.data());
    auto* y = const_cast<BYTE*>(b.data());
    PSID ownerA = nullptr, ownerB = nullptr, groupA = nullptr, groupB = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(x, &ownerA, &defaulted) || !GetSecurityDescriptorOwner(y, &ownerB, &defaulted) ||
        !GetSecurityDescriptorGroup(x, &groupA, &defaulted) || !GetSecurityDescriptorGroup(y, &groupB, &defaulted))
        return false;
    const auto same = [](PSID p, PSID q) { return p != nullptr && q != nullptr && EqualSid(p, q); };
    return same(ownerA, ownerB) && same(groupA, groupB);
}

struct AccessList {
    PACL acl = nullptr;  // none: everyone may do everything
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

std::optional<AccessList> accessListOf(const std::vector<BYTE>& sd) {
    if (sd.empty()) return std::nullopt;
    auto* p = const_cast<BYTE*>(sd.data());
    AccessList list;
    BOOL present = FALSE, defaulted = FALSE;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(p, &present, &list.acl, &defaulted) ||
        !GetSecurityDescriptorControl(p, &list.control, &revision))
        return std::nullopt;
    if (!present) list.acl = nullptr;
    return list;
}

// Whether two security descriptors hold the same access list, entry by entry,
// protected from inheritance or not alike.
bool sameAccessList(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    const auto first = accessListOf(a), second = accessListOf(b);
    if (!first || !second) return false;
    constexpr SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    if ((first->control & kept) != (second->control & kept)) return false;
    if (first->acl == nullptr || second->acl == nullptr) return first->acl == second->acl;
    if (first->acl->AceCount != second->acl->AceCount) return false;
    for (DWORD i = 0; i < first->acl->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(first->acl, i, &x) || !GetAce(second->acl, i, &y)) return false;
        const WORD size = static_cast<const ACE_HEADER*>(x)->AceSize;
        if (size != static_cast<const ACE_HEADER*>(y)->AceSize || std::memcmp(x, y, size) != 0) return false;
    }
    return true;
}

// Gives the new file the original's access list exactly as it stands (its
// inherited entries too: the original may have been moved in from a more
// private place), and its owner where we may set one; 0 or the error code.
// Both descriptors are read whole at once, and only what differs is set.
DWORD copySecurity(HANDLE from, HANDLE to) {
    constexpr SECURITY_INFORMATION owners = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    DWORD err = 0;
    const std::vector<BYTE> original = securityOf(from, owners | DACL_SECURITY_INFORMATION, err);
    if (original.empty()) return noSecurityHere(err) ? 0 : err;
    DWORD madeErr = 0;
    const std::vector<BYTE> made = securityOf(to, owners | DACL_SECURITY_INFORMATION, madeErr);
    if (!sameOwners(original, made)) {
        // Only a privileged user may give away a file; otherwise it stays ours.
        HANDLE reopened = ReOpenFile(to, WRITE_OWNER, shareAll, 0);
        if (reopened != INVALID_HANDLE_VALUE) {
            SetKernelObjectSecurity(reopened, owners, const_cast<BYTE*>(original.data()));
            CloseHandle(reopened);
        }
    }
    // Usually the new file has inherited just that list. Setting it again
    // would cost a call, and under Wine widen the Unix mode it maps it to.
    if (sameAccessList(original, made)) return 0;
    if (!SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, const_cast<BYTE*>(original.data()))) {
        err = GetLastError();
        return noSecurityHere(err) ? 0 : err;
    }
    return 0;
}

// A backup stays an ordinary file that its user may change or remove. Where
// the read-only attribute is the access list's (Wine maps both to the Unix
// write bits), the original's list can have made it read-only; 0 or the code.
DWORD keepWritable(HANDLE h) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return 0;
    info.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Times of 0 are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) ? 0 : GetLastError();
}

// Writes the parts one after the other at the file pointer; 0 or the code.
DWORD writeAll(HANDLE h, std::span<const std::string_view> parts) {
    for (std::string_view part : parts) {
        while (!part.empty()) {
            DWORD written = 0;
            if (!WriteFile(h, part.data(), static_cast<DWORD>(std::min(part.size(), ioChunk)), &written, nullptr))
                return GetLastError();
            if (written == 0) return ERROR_DISK_FULL;
            part.remove_prefix(written);
        }
    }
    return 0;
}

// Gives the file the name `wide`, never in place of an entry; 0 or the code.
DWORD nameFile(HANDLE h, const std::wstring& wide) {
    const size_t bytes = wide.size() * sizeof(wchar_t);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, wide.data(), bytes);
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) ? 0 : GetLastError();
}

// The temporary name of a backup of `entry`: the entry's name and a suffix,
// or the suffix alone where that name would be too long. File systems allow
// 255 UTF-16 units in a name, those under Wine 255 bytes of UTF-8, which is
// never fewer.
std::wstring temporaryName(const std::string& entry, bool shortForm) {
    const bool fits = entry.size() + temporarySuffix.size() <= 255;
    std::wstring name = shortForm || !fits ? std::wstring() : win32::toUtf16(entry);
    name += temporarySuffix;
    return name;
}

bool nameTooLong(DWORD code) {
    return code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME;
}

// Creates the temporary for a backup, clearing a leftover of a killed run once.
std::expected<Handle, Failure> createTemporary(const std::wstring& directory, const std::string& entry,
                                               std::wstring& wide) {
    constexpr DWORD access = GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    for (const bool shortForm : {false, true}) {
        wide = join(directory, temporaryName(entry, shortForm));
        for (int attempt = 0; attempt < 2; ++attempt) {
            Handle h = openHandle(wide, access, shareReadWrite, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (h.valid()) return h;
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
                if (attempt == 0 && DeleteFileW(wide.c_str())) continue;
                // Not the backup's name that is taken: no other number helps.
                const DWORD why = attempt == 0 ? GetLastError() : code;
                return std::unexpected(Failure{FileOp::open, Cause::system, win32::systemMessage(why)});
            }
            if (nameTooLong(code) && !shortForm) break;
            return fail(FileOp::open, code);
        }
    }
    return fail(FileOp::open, ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace

// --- handles -------------------------------------------------------------------

std::expected<void, Failure> Handle::close() noexcept {
    if (!valid()) return {};
    if (CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, invalid)))) return {};
    const DWORD code = GetLastError();
    try {
        return fail(FileOp::close, code);
    } catch (...) {
        return std::unexpected(Failure{FileOp::close, Cause::system, {}});
    }
}

void Handle::reset() noexcept {
    if (valid()) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, invalid)));
}

// --- the search ------------------------------------------------------------

std::optional<bool> isDirectory(const std::string& path, bool followLast) {
    const std::wstring wide = widenPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    DWORD attributes = data.dwFileAttributes;
    if (isLinkEntry(wide, attributes)) {
        if (!followLast) return false;
        if (targetAttributes(wide, attributes) != 0) return std::nullopt;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<FileId> directoryId(const std::string& dir) {
    // Backup semantics let a directory be opened; reading attributes needs no rights.
    const Handle h = openHandle(widenPath(dir.empty() ? "." : dir), FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(raw(h), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Presence presence(const std::string& path) { return presenceWide(widenPath(path)); }

std::optional<std::vector<Entry>> listDirectory(const std::string& dir) {
    std::wstring pattern = widenPath(dir.empty() ? "." : dir);
    const std::wstring directory = pattern;
    pattern += pattern.ends_with(L'\\') || pattern.ends_with(L'/') ? L"*" : L"\\*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    std::vector<Entry> entries;
    if (find == INVALID_HANDLE_VALUE) {
        // Nothing matched: an empty directory (a drive's root has no "." entry).
        if (GetLastError() == ERROR_FILE_NOT_FOUND && namesDirectory(directory)) return entries;
        return std::nullopt;
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const bool link = isLinkTag(data.dwFileAttributes, data.dwReserved0);
        entries.push_back({win32::toUtf8(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link, link});
        // A failure part way ends the listing with what was read.
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

bool linkTrusted(const std::string& path) {
    const std::wstring wide = widenPath(path);
    // A device is no link, and is not opened to find that out.
    if (namesDevice(wide)) return true;
    const Handle h = openHandle(wide, FILE_READ_ATTRIBUTES, shareAll, OPEN_EXISTING, entryFlags);
    Info info;
    if (!h.valid() || kindOf(raw(h), info) != 0) return false;
    return !info.isLink() || linkRuleAllows(wide);
}

// --- the run ---------------------------------------------------------------

std::expected<OpenedFile, Failure> openFile(const std::string& path) {
    const Split split = splitPath(path);
    if (split.name == "." || split.name == "..") return fail(FileOp::read, Cause::isDirectory);
    if (split.name.empty()) {
        const std::wstring wide = widenPath(path);
        return fail(FileOp::read, namesDirectory(wide) ? Cause::isDirectory : Cause::notRegular);
    }
    auto directory = openDirectory(split);
    if (!directory) return std::unexpected(std::move(directory.error()));

    OpenedFile opened;
    opened.directory = std::move(*directory);
    opened.name = split.name;
    const std::wstring wide = beside(opened.directory, split.name);
    if (wide.empty()) return fail(FileOp::open, GetLastError());
    // What is not a regular file fails as its read would.
    if (namesDevice(wide)) return fail(FileOp::read, Cause::notRegular);

    // The entry itself, never following a link, and at once for reading:
    // held without FILE_SHARE_DELETE, it cannot be swapped while it is looked
    // at. Without backup semantics a directory does not open so, and what a
    // disk path names is then a file or a link, never a device.
    Handle entry = openHandle(wide, GENERIC_READ, shareReadWrite, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    const bool forReading = entry.valid();
    if (!forReading) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return fail(FileOp::open, code);
        // A directory, or no right to read: its kind tells what to report.
        entry = openHandle(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, entryFlags);
        if (!entry.valid()) return fail(FileOp::open, GetLastError());
    }
    if (GetFileType(raw(entry)) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular);
    Info info;
    if (const DWORD code = lookAt(raw(entry), info, opened.size); code != 0) return fail(FileOp::open, code);

    Handle target;  // what a link leads to
    if (info.isLink()) {
        if (!linkRuleAllows(wide)) return fail(FileOp::open, Cause::untrustedLink);
        target = openHandle(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (!target.valid()) return fail(FileOp::open, GetLastError());
        if (GetFileType(raw(target)) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular);
        if (const DWORD code = lookAt(raw(target), info, opened.size); code != 0) return fail(FileOp::open, code);
    }
    if (info.isDirectory()) return fail(FileOp::read, Cause::isDirectory);
    const Handle& found = target.valid() ? target : entry;
    if (const DWORD code = idOf(raw(found), opened.id); code != 0) return fail(FileOp::open, code);

    // A plain file opened for reading is read through that handle. A link's
    // target, a file not opened so, and a reparse point of another kind (a
    // file kept elsewhere, whose content the system brings back only when it
    // is opened as a file, not as the point) are opened again.
    if (forReading && !target.valid() && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        opened.file = std::move(entry);
    } else {
        opened.file = own(ReOpenFile(raw(found), GENERIC_READ, shareReadWrite, 0));
        if (!opened.file.valid()) {
            const DWORD code = GetLastError();
            if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) return fail(FileOp::open, code);
            // Where it cannot be opened again, by name, checked to be the same.
            opened.file = openHandle(wide, GENERIC_READ, shareReadWrite, OPEN_EXISTING,
                                     target.valid() ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
            if (!opened.file.valid()) return fail(FileOp::open, GetLastError());
            Info again;
            FileId id;
            if (const DWORD c = kindOf(raw(opened.file), again); c != 0) return fail(FileOp::open, c);
            if (const DWORD c = idOf(raw(opened.file), id); c != 0) return fail(FileOp::open, c);
            if (id != opened.id || again.isDirectory() || again.isLink()) return fail(FileOp::open, Cause::replaced);
        }
    }
    if (target.valid()) {
        auto place = realPlace(raw(target));
        if (!place) return std::unexpected(std::move(place.error()));
        opened.fileDirectory = std::move(place->first);
        opened.fileName = std::move(place->second);
    } else {
        opened.fileDirectory = opened.directory;
        opened.fileName = opened.name;
    }
    return opened;
}

std::expected<Content, Failure> readFile(const OpenedFile& file) {
    const HANDLE h = raw(file.file);
    try {
        std::string data;
        // A file that changes while it is read is taken at the size it had
        // when opened; one that reports 0 is read to its end.
        const std::uint64_t expected = file.size;
        if (expected > data.max_size()) return fail(FileOp::read, Cause::tooLarge);
        DWORD err = 0;
        // The head first: a binary file (a sparse one of any size reads as
        // NULs) is known by it without reading on.
        const size_t head = static_cast<size_t>(std::min<std::uint64_t>(expected, headBytes));
        if (expected > 0) {
            PageBuffer start(head);
            const size_t got = readAt(h, 0, start.data(), head, err);
            if (err != 0) return fail(FileOp::read, err);
            start.shrink(got);
            if (holdsNul(start.view())) return Content::partOfBinary(std::string(start.view()));
            if (got < head || expected == head) return Content(std::move(start));
            PageBuffer copy(static_cast<size_t>(expected));
            std::memcpy(copy.data(), start.data(), head);
            copy.shrink(head + readAt(h, head, copy.data() + head, copy.size() - head, err));
            if (err != 0) return fail(FileOp::read, err);
            return Content(std::move(copy));
        }
        if (const DWORD code = readToEnd(h, data); code != 0) return fail(FileOp::read, code);
        if (holdsNul(std::string_view(data).substr(0, headBytes))) return Content::partOfBinary(std::move(data));
        return Content(std::move(data));
    } catch (const std::bad_alloc&) {
        return fail(FileOp::read, Cause::tooLarge);
    } catch (const std::length_error&) {
        return fail(FileOp::read, Cause::tooLarge);
    }
}

Presence presenceBeside(const OpenedFile& file, std::string_view name) {
    const std::wstring wide = beside(file.directory, name);
    return wide.empty() ? Presence::failed : presenceWide(wide);
}

namespace {

// The error code of what fills a new file, or one of these.
constexpr DWORD endedEarly = ~DWORD{0};     // the file it copies ended early
constexpr DWORD notWanted = ~DWORD{0} - 1;  // Wanted said no

// The first `size` bytes of `from` written at the file pointer of `to`,
// through a buffer that stays in the caches, `wanted` asked between parts;
// 0 or the code.
DWORD copyInto(HANDLE from, std::uint64_t size, HANDLE to, const Wanted* wanted) {
    PageBuffer buffer;
    try {
        buffer = PageBuffer(static_cast<size_t>(std::min<std::uint64_t>(size, copyChunk)));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (std::uint64_t at = 0; at < size;) {
        if (wanted != nullptr && !(*wanted)(false)) return notWanted;
        const auto want = static_cast<size_t>(std::min<std::uint64_t>(size - at, buffer.size()));
        DWORD err = 0;
        const size_t got = readAt(from, at, buffer.data(), want, err);
        if (err != 0) return err;
        if (got < want) return endedEarly;
        const std::string_view part[] = {std::string_view(buffer.data(), got)};
        if (const DWORD code = writeAll(to, part); code != 0) return code;
        at += got;
    }
    return 0;
}

// A new file beside the entry, filled by fill(handle) (0 or the code).
template <typename Fill>
std::expected<void, Failure> createFilled(const OpenedFile& file, std::string_view name, Fill&& fill,
                                          const Wanted* wanted) {
    const std::wstring directory = directoryPath(file.directory);
    if (directory.empty()) return fail(FileOp::open, GetLastError());
    const std::wstring wide = join(directory, win32::toUtf16(name));
    if (namesDevice(wide)) return fail(FileOp::open, Cause::notRegular);
    std::wstring temporary;
    auto made = createTemporary(directory, file.name, temporary);
    if (!made) return std::unexpected(std::move(made.error()));
    Handle h = std::move(*made);
    // A cut-off copy never stays behind, under either name.
    auto abandon = [&](FileOp op, DWORD code) {
        discard(h, temporary);
        return std::unexpected(failure(op, code));
    };
    if (const DWORD code = fill(raw(h)); code != 0) {
        if (code != endedEarly && code != notWanted) return abandon(FileOp::write, code);
        discard(h, temporary);
        return code == endedEarly ? fail(FileOp::read, Cause::cutShort) : fail(FileOp::write, Cause::unwanted);
    }
    if (const DWORD code = copySecurity(raw(file.file), raw(h)); code != 0) return abandon(FileOp::write, code);
    if (const DWORD code = keepWritable(raw(h)); code != 0) return abandon(FileOp::write, code);
    if (wanted != nullptr && !(*wanted)(true)) {
        discard(h, temporary);
        return fail(FileOp::write, Cause::unwanted);
    }
    if (const DWORD code = nameFile(raw(h), wide); code != 0) {
        auto f = abandon(FileOp::open, code);
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide)) f.error().cause = Cause::nameTaken;
        return f;
    }
    if (auto closed = h.close(); !closed) {
        DeleteFileW(wide.c_str());
        return std::unexpected(std::move(closed.error()));
    }
    return {};
}

}  // namespace

std::expected<void, Failure> createBeside(const OpenedFile& file, std::string_view name,
                                          std::span<const std::string_view> parts) {
    return createFilled(file, name, [&](HANDLE h) { return writeAll(h, parts); }, nullptr);
}

std::expected<void, Failure> copyBeside(const OpenedFile& file, std::string_view name, const Wanted* wanted) {
    return createFilled(file, name, [&](HANDLE h) { return copyInto(raw(file.file), file.size, h, wanted); },
                        wanted);
}

std::expected<Handle, Failure> openForWriting(const OpenedFile& file) {
    const std::wstring wide = beside(file.fileDirectory, file.fileName);
    if (wide.empty()) return fail(FileOp::open, GetLastError());
    if (namesDevice(wide)) return fail(FileOp::open, Cause::replaced);
    // Opened in place and never created or cut: the file keeps its identity,
    // attributes (hidden, system), creation time and access rights.
    Handle h = openHandle(wide, GENERIC_WRITE, shareReadWrite, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide)) return fail(FileOp::open, Cause::isDirectory);
        // Gone: not the file that was read.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return fail(FileOp::open, Cause::replaced);
        return fail(FileOp::open, code);
    }
    // The attributes tell a directory and the read-only flag; the reparse tag
    // is asked only of a reparse point.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(raw(h), FileBasicInfo, &basic, sizeof basic))
        return fail(FileOp::open, GetLastError());
    Info info{basic.FileAttributes, 0};
    if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (const DWORD code = kindOf(raw(h), info); code != 0) return fail(FileOp::open, code);
    }
    FileId id;
    if (GetFileType(raw(h)) != FILE_TYPE_DISK || info.isDirectory() || info.isLink())
        return fail(FileOp::open, Cause::replaced);
    if (const DWORD code = idOf(raw(h), id); code != 0) return fail(FileOp::open, code);
    if (id != file.id) return fail(FileOp::open, Cause::replaced);
    // Windows refuses to open a read-only file for writing; refuse it here as
    // well, since not every host enforces the attribute for an administrator
    // (Wine run as root writes through it).
    if ((info.attributes & FILE_ATTRIBUTE_READONLY) != 0) return fail(FileOp::open, ERROR_ACCESS_DENIED);
    return h;
}

std::expected<void, Failure> writeAt(const Handle& file, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(raw(file), bytes.data(), static_cast<DWORD>(std::min(bytes.size(), ioChunk)), &written, &at))
            return fail(FileOp::write, GetLastError());
        if (written == 0) return fail(FileOp::write, ERROR_DISK_FULL);
        offset += written;
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<bool, Failure> reserve(const Handle& file, std::uint64_t length) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(raw(file), FileAllocationInfo, &info, sizeof info)) return true;
    const DWORD code = GetLastError();
    // A file system that cannot reserve: writing goes on unprotected.
    if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
        code == ERROR_CALL_NOT_IMPLEMENTED)
        return false;
    return fail(FileOp::write, code);
}

std::expected<void, Failure> setLength(const Handle& file, std::uint64_t length) {
    // Already so long: nothing to do. Wine would write a byte at the end all
    // the same, which fails on a full disk (putting a file back must not).
    if (LARGE_INTEGER now{}; GetFileSizeEx(raw(file), &now) && static_cast<std::uint64_t>(now.QuadPart) == length)
        return {};
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(raw(file), FileEndOfFileInfo, &info, sizeof info)) return {};
    return fail(FileOp::write, GetLastError());
}

std::expected<std::uint64_t, Failure> lengthOf(const Handle& file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(raw(file), &size)) return fail(FileOp::write, GetLastError());
    return static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
}

std::expected<Handle, Failure> createRecord(const OpenedFile& file, std::string_view name) {
    const std::wstring wide = beside(file.directory, name);
    if (wide.empty()) return fail(FileOp::open, GetLastError());
    if (namesDevice(wide)) return fail(FileOp::open, Cause::notRegular);
    // Shared with nobody: another run finds it in use.
    Handle h = openHandle(wide, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.valid()) return fail(FileOp::open, GetLastError());
    return h;
}

std::expected<std::optional<Handle>, Failure> openRecord(const OpenedFile& file, std::string_view name) {
    const std::wstring wide = beside(file.directory, name);
    if (wide.empty()) return fail(FileOp::open, GetLastError());
    if (namesDevice(wide)) return fail(FileOp::open, Cause::notRegular);
    Handle h = openHandle(wide, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::optional<Handle>();
        if (code == ERROR_SHARING_VIOLATION) return fail(FileOp::open, Cause::inUse);
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide)) return fail(FileOp::open, Cause::isDirectory);
        return fail(FileOp::open, code);
    }
    Info info;
    if (const DWORD code = kindOf(raw(h), info); code != 0) return fail(FileOp::open, code);
    if (GetFileType(raw(h)) != FILE_TYPE_DISK || info.isLink()) return fail(FileOp::open, Cause::notRegular);
    if (info.isDirectory()) return fail(FileOp::open, Cause::isDirectory);
    return std::optional<Handle>(std::move(h));
}

std::expected<std::string, Failure> readAll(const Handle& file) {
    try {
        std::string data;
        LARGE_INTEGER size{};
        if (GetFileSizeEx(raw(file), &size) && size.QuadPart > 0) {
            if (static_cast<std::uint64_t>(size.QuadPart) > data.max_size()) return fail(FileOp::read, Cause::tooLarge);
            DWORD err = 0;
            data.resize_and_overwrite(static_cast<size_t>(size.QuadPart),
                                      [&](char* p, size_t n) { return readAt(raw(file), 0, p, n, err); });
            if (err != 0) return fail(FileOp::read, err);
        }
        // Whatever has grown since, too.
        if (const DWORD code = readToEnd(raw(file), data); code != 0) return fail(FileOp::read, code);
        return data;
    } catch (const std::bad_alloc&) {
        return fail(FileOp::read, Cause::tooLarge);
    } catch (const std::length_error&) {
        return fail(FileOp::read, Cause::tooLarge);
    }
}

void releaseDirectories() noexcept { lastDirectory = {}; }

std::expected<std::size_t, Failure> readPart(const OpenedFile& file, std::uint64_t offset, char* into,
                                             std::size_t n) {
    DWORD err = 0;
    const size_t got = readAt(raw(file.file), offset, into, n, err);
    if (err != 0) return fail(FileOp::read, err);
    return got;
}

RecordTrust recordTrust(const OpenedFile& file, const Handle& record) {
    try {
        const Sid owner = ownerOf(raw(record));
        if (owner.empty()) return {};
        const bool ours = std::find(ourOwners().begin(), ourOwners().end(), owner) != ourOwners().end();
        return {ours || ownerOf(raw(file.file)) == owner, ours};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void removeBeside(const OpenedFile& file, std::string_view name) noexcept {
    try {
        const std::wstring wide = beside(file.directory, name);
        if (!wide.empty() && !namesDevice(wide)) DeleteFileW(wide.c_str());
    } catch (...) {
        // Nothing to report: what stays is found and cleared by the next run.
    }
}

}  // namespace kodrena::platform
