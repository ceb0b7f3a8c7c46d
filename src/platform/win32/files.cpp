#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/win32/error_text.h"
#include "platform/win32/utf16.h"
#include "platform/win32/wide_path.h"

namespace kodrena::platform {

namespace {

using win32::widenPath;

// FILE_SHARE_READ | FILE_SHARE_WRITE: others may read and write the file
// while it is open here, but not delete or rename it.
constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// ReadFile and WriteFile take at most a DWORD; stay well below it.
constexpr size_t ioChunk = size_t{1} << 30;

// The one place where Win32 error codes become what the layer above sees.
Failure failure(FileOp op, DWORD code) {
    Failure f{op, Cause::system, {}};
    if (op == FileOp::open && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS))
        f.cause = Cause::nameTaken;
    f.message = win32::systemMessage(code);
    return f;
}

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

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Closes now; 0 or the error code.
    DWORD close() {
        const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
        return CloseHandle(h) ? 0 : GetLastError();
    }

private:
    HANDLE h_;
};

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
    Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return GetLastError();
    attributes = info.dwFileAttributes;
    return 0;
}

bool namesDirectory(const std::wstring& wide) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD createAttributes(unsigned permissions) {
    // Of the permission bits only owner-write means anything here.
    return (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Removes a file this layer has just created and could not finish.
void removeCreated(const std::wstring& wide, unsigned permissions) {
    if ((permissions & 0200) == 0) SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
}

// Reads into p[0, n) until it is full or the file ends; the count read, and
// the error code in err when a read failed.
size_t readInto(HANDLE h, char* p, size_t n, DWORD& err) {
    size_t got = 0;
    while (got < n) {
        DWORD read = 0;
        if (!ReadFile(h, p + got, static_cast<DWORD>(std::min(n - got, ioChunk)), &read, nullptr)) {
            err = GetLastError();
            if (err == ERROR_HANDLE_EOF) err = 0;
            break;
        }
        if (read == 0) break;
        got += read;
    }
    return got;
}

// Writes the parts one after the other at the file pointer; 0 or the code.
DWORD writeAll(HANDLE h, std::span<const std::string_view> parts, bool& touched) {
    for (std::string_view part : parts) {
        while (!part.empty()) {
            DWORD written = 0;
            if (!WriteFile(h, part.data(), static_cast<DWORD>(std::min(part.size(), ioChunk)), &written,
                           nullptr))
                return GetLastError();
            if (written == 0) return ERROR_DISK_FULL;
            touched = true;
            part.remove_prefix(written);
        }
    }
    return 0;
}

DWORD seekToStart(HANDLE h) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) ? 0 : GetLastError();
}

DWORD setLength(HANDLE h, std::uint64_t length) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof info) ? 0 : GetLastError();
}

// Reserves room for the new content before any old byte is touched, so that
// a full disk shows before the file has changed; 0 or the code.
DWORD reserve(HANDLE h, std::uint64_t length) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info)) return 0;
    const DWORD code = GetLastError();
    // A file system that cannot reserve: writing goes on unprotected, and the
    // original bytes are put back if it fails.
    if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
        code == ERROR_CALL_NOT_IMPLEMENTED)
        return 0;
    return code;
}

}  // namespace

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
    Handle h(CreateFileW(widenPath(dir.empty() ? "." : dir).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Presence presence(const std::string& path) {
    const std::wstring wide = widenPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return presenceOf(GetLastError());
    // A link answers for its target: a dangling one names no entry.
    if (isLinkEntry(wide, data.dwFileAttributes)) {
        DWORD attributes = 0;
        if (const DWORD code = targetAttributes(wide, attributes); code != 0) return presenceOf(code);
    }
    return Presence::exists;
}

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
        const bool directoryEntry = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                    !isLinkTag(data.dwFileAttributes, data.dwReserved0);
        entries.push_back({win32::toUtf8(name), directoryEntry});
        // A failure part way ends the listing with what was read.
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

std::expected<Content, Failure> readFile(const std::string& path) {
    Handle h(CreateFileW(widenPath(path).c_str(), GENERIC_READ, shareReadWrite, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(failure(FileOp::open, GetLastError()));
    // A device or pipe has no whole content to read.
    if (GetFileType(h.get()) != FILE_TYPE_DISK)
        return std::unexpected(Failure{FileOp::read, Cause::notRegular, {}});
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(failure(FileOp::read, GetLastError()));
    try {
        std::string data;
        // A file that changes while it is read is taken at the size it had;
        // one that reports 0 is read to its end.
        const auto expected = static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
        if (expected > data.max_size()) return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
        DWORD err = 0;
        data.resize_and_overwrite(static_cast<size_t>(expected),
                                  [&](char* p, size_t n) { return readInto(h.get(), p, n, err); });
        if (err != 0) return std::unexpected(failure(FileOp::read, err));
        if (expected == 0) {
            // No size given: read on until the real end.
            char chunk[65536];
            for (;;) {
                const size_t got = readInto(h.get(), chunk, sizeof chunk, err);
                if (err != 0) return std::unexpected(failure(FileOp::read, err));
                if (got == 0) break;
                data.append(chunk, got);
            }
        }
        return Content(std::move(data));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
    } catch (const std::length_error&) {
        return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
    }
}

std::expected<void, Failure> createFile(const std::string& path, std::span<const std::string_view> parts,
                                        unsigned permissions) {
    const std::wstring wide = widenPath(path);
    Handle h(CreateFileW(wide.c_str(), GENERIC_WRITE, shareReadWrite, nullptr, CREATE_NEW,
                         createAttributes(permissions), nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        Failure f = failure(FileOp::open, code);
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide)) f.cause = Cause::nameTaken;
        return std::unexpected(std::move(f));
    }
    bool touched = false;
    if (const DWORD code = writeAll(h.get(), parts, touched); code != 0) {
        h.close();
        // A cut-off copy must not stay behind looking like a good one.
        removeCreated(wide, permissions);
        return std::unexpected(failure(FileOp::write, code));
    }
    if (const DWORD code = h.close(); code != 0) {
        removeCreated(wide, permissions);
        return std::unexpected(failure(FileOp::close, code));
    }
    return {};
}

std::expected<void, Failure> rewriteFile(const std::string& path, const NewContent& content,
                                         std::string_view original, unsigned permissions) {
    const std::wstring wide = widenPath(path);
    // Opened in place and never cut: the file keeps its identity, attributes
    // (hidden, system), creation time and access rights. A read-only file
    // fails here, untouched.
    // Windows refuses to open a read-only file for writing; refuse it here as
    // well, since not every host enforces the attribute for an administrator
    // (Wine run as root writes through it).
    if (const DWORD a = GetFileAttributesW(wide.c_str());
        a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(failure(FileOp::open, ERROR_ACCESS_DENIED));
    Handle h(CreateFileW(wide.c_str(), GENERIC_WRITE, shareReadWrite, nullptr, OPEN_ALWAYS,
                         createAttributes(permissions), nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide))
            return std::unexpected(Failure{FileOp::open, Cause::isDirectory, {}});
        return std::unexpected(failure(FileOp::open, code));
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    auto fail = [&](FileOp op, DWORD code) {
        h.close();
        if (created) removeCreated(wide, permissions);
        return std::unexpected(failure(op, code));
    };
    if (GetFileType(h.get()) != FILE_TYPE_DISK) {
        h.close();
        return std::unexpected(Failure{FileOp::open, Cause::notRegular, {}});
    }
    LARGE_INTEGER oldSize{};
    if (!GetFileSizeEx(h.get(), &oldSize)) return fail(FileOp::open, GetLastError());
    // The bytes come from a copy here (nothing is mapped), so the pieces go
    // in file order at the file pointer.
    const std::uint64_t newSize = sizeOf(content);

    if (newSize > static_cast<std::uint64_t>(oldSize.QuadPart)) {
        if (const DWORD code = reserve(h.get(), newSize); code != 0) return fail(FileOp::write, code);
    }
    bool touched = false;
    DWORD code;
    try {
        code = putPieces(content, newSize, false, [&](std::uint64_t, std::string_view piece) {
            const std::string_view one[] = {piece};
            return writeAll(h.get(), one, touched);
        });
    } catch (const std::bad_alloc&) {
        code = ERROR_NOT_ENOUGH_MEMORY;
    }
    // Cut only when the new content is the shorter: the writes have made the
    // file exactly as long otherwise.
    if (code == 0 && newSize < static_cast<std::uint64_t>(oldSize.QuadPart)) {
        touched = true;
        code = setLength(h.get(), newSize);
    }
    if (code != 0) {
        if (!created) {
            if (touched && seekToStart(h.get()) == 0) {
                const std::string_view back[] = {original};
                bool ignored = false;
                writeAll(h.get(), back, ignored);
                setLength(h.get(), original.size());
            } else if (!touched) {
                setLength(h.get(), static_cast<std::uint64_t>(oldSize.QuadPart));
            }
        }
        return fail(FileOp::write, code);
    }
    if (const DWORD closeCode = h.close(); closeCode != 0) {
        if (created) removeCreated(wide, permissions);
        return std::unexpected(failure(FileOp::close, closeCode));
    }
    return {};
}

}  // namespace kodrena::platform
