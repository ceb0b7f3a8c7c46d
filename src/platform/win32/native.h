#pragma once
// What the Win32 files share: handles, the one place where Win32 error codes
// become FileErrors, and the queries that tell what a handle names. Only the
// files of this folder include it.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace kodrena::platform::win32 {

// Others may read and write a file or directory we hold, but not delete or
// rename it (no FILE_SHARE_DELETE).
inline constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr DWORD shareAll = shareReadWrite | FILE_SHARE_DELETE;
// The entry itself, whatever it is: a link is not followed, a directory opens.
inline constexpr DWORD entryFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// An open handle, closed when dropped.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h == nullptr ? INVALID_HANDLE_VALUE : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~Handle() { reset(); }

    [[nodiscard]] bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    // Closes now; 0 or the error code (the last writes may be lost).
    DWORD close() noexcept;
    void reset() noexcept { static_cast<void>(close()); }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// CreateFileW; an invalid handle with the code in GetLastError on failure.
[[nodiscard]] Handle openPath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                              DWORD flags);

// The one place where a Win32 error code becomes an error: the system's
// text, and nameTaken for an exclusive create that found the name in use.
[[nodiscard]] FileError fileError(FileOp op, DWORD code, std::string path);
[[nodiscard]] inline std::unexpected<FileError> fail(FileOp op, DWORD code, std::string path) {
    return std::unexpected(fileError(op, code, std::move(path)));
}
[[nodiscard]] inline std::unexpected<FileError> fail(FileOp op, Cause cause, std::string path) {
    return std::unexpected(FileError{op, cause, std::move(path), {}});
}
// What a failed status query says of the name.
[[nodiscard]] Existence existenceOf(DWORD code);
// Whether the name (long form) is that of a directory, asked by name: what
// a failed open or rename does not tell.
[[nodiscard]] bool namesDirectory(const std::wstring& wide);
// Codes of a file system that lacks a feature (access lists, reservation).
[[nodiscard]] bool notSupportedHere(DWORD code);

// Symbolic links and junctions (name surrogates) are links: never followed
// into by a listing and never a directory themselves.
[[nodiscard]] inline bool isLinkTag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag & 0x20000000) != 0;
}

// What a handle names, by cheap queries: the system's file ID and a volume's
// serial are asked apart, since under Wine the serial costs a hundred times
// more than the rest (it asks its mount manager).
struct Status {
    DWORD attributes = 0;
    DWORD tag = 0;  // the reparse tag, asked only of a reparse point
    std::int64_t written = 0;
    std::int64_t changed = 0;
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;  // the room the file system holds for it
    [[nodiscard]] bool link() const { return isLinkTag(attributes, tag); }
    [[nodiscard]] bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // What changes whenever the content does.
    [[nodiscard]] Stamp stamp() const { return {size, written, changed}; }
};
// Attributes, times and sizes in one query (and the tag of a reparse point);
// 0 or the error code. Not for a pipe or device: ask GetFileType first.
[[nodiscard]] DWORD statusOf(HANDLE h, Status& out);
// Size and link count; 0 or the error code.
[[nodiscard]] DWORD standardOf(HANDLE h, FILE_STANDARD_INFO& out);
// The file's number on its volume; 0 or the error code.
[[nodiscard]] DWORD indexOf(HANDLE h, std::uint64_t& out);
// The file's number and its volume's serial, in one dear query.
[[nodiscard]] DWORD idOf(HANDLE h, FileId& out);
// The current path of what the handle names, in the "\\?\" form; empty when
// the system cannot tell.
[[nodiscard]] std::wstring finalPath(HANDLE h);

// Reads into p[0, n) from `offset` until it is full or the file ends; the
// count read, and the error code in err when a read failed.
[[nodiscard]] std::size_t readAt(HANDLE h, std::uint64_t offset, char* p, std::size_t n, DWORD& err);
// All of `bytes` at `offset`; 0 or the error code.
[[nodiscard]] DWORD writeAt(HANDLE h, std::uint64_t offset, std::string_view bytes);

// `name` in the directory reached by `directory` (long form), exactly.
[[nodiscard]] std::wstring join(std::wstring_view directory, std::wstring_view name);

}  // namespace kodrena::platform::win32
