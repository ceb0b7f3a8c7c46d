/*
 * Implements the Win32 helpers declared in native.h: closing handles, turning error codes into
 * FileErrors and existence answers, and asking what an open handle names. statusOf and indexOf
 * first try NtQueryInformationFile, looked up once from ntdll, and fall back to the Win32
 * GetFileInformationByHandle(Ex) calls when it is absent or fails. readAt and writeAt pass each
 * transfer with an explicit offset in an OVERLAPPED and split it into pieces of at most 1 GiB.
 */
#include "platform/win32/native.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/error_text.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

// The stored handle is swapped for INVALID_HANDLE_VALUE before CloseHandle runs, so a later close
// or the destructor returns 0 instead of closing it again, even when this close failed.
DWORD Handle::close() noexcept {
    if (!valid()) return 0;
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) ? 0 : GetLastError();
}

Handle openPath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return Handle(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

// Only an open turns an "exists" code into nameTaken; for any other op the same code stays
// Cause::system. The system's text is attached in both cases.
FileError fileError(FileOp op, DWORD code, std::string path) {
    FileError e{op, Cause::system, std::move(path), {}};
    if (op == FileOp::open && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS))
        e.cause = Cause::nameTaken;
    e.message = systemMessage(code);
    return e;
}

Existence existenceOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return Existence::missing;
        // Longer numbers make longer names, and a name that is not allowed
        // stays so whatever number follows.
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return Existence::badName;
        default:
            return Existence::failed;
    }
}

bool namesDirectory(const std::wstring& wide) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool notSupportedHere(DWORD code) {
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
           code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_INVALID_PARAMETER;
}

DWORD standardOf(HANDLE h, FILE_STANDARD_INFO& out) {
    return GetFileInformationByHandleEx(h, FileStandardInfo, &out, sizeof out) ? 0 : GetLastError();
}

namespace {

using QueryFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// The system's own query of a file's number, the one that asks nothing of
// its volume. Looked up, not linked: ntdll is loaded in every process.
QueryFile queryFile() {
    // A function-local static, so the lookup runs once and thread-safely; a null result (no ntdll
    // or no export) is kept too, and callers then go straight to their Win32 fallbacks.
    static const QueryFile query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryFile>(reinterpret_cast<void (*)()>(
                                      GetProcAddress(ntdll, "NtQueryInformationFile")));
    }();
    return query;
}

}  // namespace

DWORD statusOf(HANDLE h, Status& out) {
    // Cleared first so that tag stays 0 unless the reparse query below fills it, and nothing from
    // the caller's earlier use survives.
    out = {};
    bool known = false;
    // One query of the system's where it answers it (Windows, Wine); the
    // two of the Win32 API otherwise, which also word a failure.
    if (const QueryFile query = queryFile()) {
        IO_STATUS_BLOCK status{};
        FILE_NETWORK_OPEN_INFORMATION info{};
        KODRENA_COUNT(NtQueryInformationFile);
        if (NT_SUCCESS(query(h, &status, &info, sizeof info, FileNetworkOpenInformation))) {
            // Negative sizes are clamped to 0 before the unsigned cast; an EndOfFile of -1 would
            // otherwise become 2^64-1.
            out = {info.FileAttributes,
                   0,
                   info.LastWriteTime.QuadPart,
                   info.ChangeTime.QuadPart,
                   static_cast<std::uint64_t>(std::max<LONGLONG>(info.EndOfFile.QuadPart, 0)),
                   static_cast<std::uint64_t>(std::max<LONGLONG>(info.AllocationSize.QuadPart, 0))};
            known = true;
        }
    }
    // Both calls must succeed before out is assigned, so a failure here returns its code with out
    // still all zero.
    if (!known) {
        FILE_BASIC_INFO basic{};
        FILE_STANDARD_INFO standard{};
        if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
        if (const DWORD code = standardOf(h, standard); code != 0) return code;
        out = {basic.FileAttributes,
               0,
               basic.LastWriteTime.QuadPart,
               basic.ChangeTime.QuadPart,
               static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0)),
               static_cast<std::uint64_t>(std::max<LONGLONG>(standard.AllocationSize.QuadPart, 0))};
    }
    // The tag is asked only of reparse points; if that query fails its code is returned, though
    // out already holds the other fields.
    if ((out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
        out.tag = tag.ReparseTag;
    }
    return 0;
}

DWORD idOf(HANDLE h, FileId& out) {
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, info.FileId.Identifier, 8);
        std::memcpy(&high, info.FileId.Identifier + 8, 8);
        // NTFS numbers fit the low half; ReFS ones are folded into it.
        out = {info.VolumeSerialNumber, low ^ high, 0};
        return 0;
    }
    // File systems without 128-bit numbers (FAT, some shares) answer here.
    BY_HANDLE_FILE_INFORMATION old{};
    if (!GetFileInformationByHandle(h, &old)) return GetLastError();
    // The old call splits the index in two 32-bit halves; nFileIndexHigh 0x1 and nFileIndexLow 0x2
    // give 0x100000002.
    out = {old.dwVolumeSerialNumber, (std::uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow, 0};
    return 0;
}

DWORD indexOf(HANDLE h, std::uint64_t& out) {
    if (const QueryFile query = queryFile()) {
        IO_STATUS_BLOCK status{};
        FILE_INTERNAL_INFORMATION info{};
        KODRENA_COUNT(NtQueryInformationFile);
        if (NT_SUCCESS(query(h, &status, &info, sizeof info, FileInternalInformation))) {
            out = static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
            return 0;
        }
    }
    // This fallback goes through idOf, which also fetches the volume serial that native.h calls
    // dear; it runs only when the ntdll query is missing or fails.
    FileId id;
    if (const DWORD code = idOf(h, id); code != 0) return code;
    out = id.index;
    return 0;
}

std::wstring finalPath(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        // On success the call returns the characters written without the terminator; when the
        // buffer is too small it returns the size needed with the terminator, so n equal to the
        // size means retry. A path still growing after three tries gives empty.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.assign(n, L'\0');
    }
    return {};
}

namespace {

// ReadFile and WriteFile take at most a DWORD; stay well below it.
constexpr std::size_t ioChunk = std::size_t{1} << 30;

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

// A disk file gives less than asked only at its end.
std::size_t readAt(HANDLE h, std::uint64_t offset, char* p, std::size_t n, DWORD& err) {
    std::size_t got = 0;
    err = 0;
    while (got < n) {
        OVERLAPPED o = at(offset + got);
        // Capped at ioChunk, so the cast to DWORD never truncates.
        const auto want = static_cast<DWORD>(std::min(n - got, ioChunk));
        DWORD read = 0;
        if (!ReadFile(h, p + got, want, &read, &o)) {
            err = GetLastError();
            // A read at or past the end can fail with ERROR_HANDLE_EOF; it counts as reaching the
            // end, so err stays 0 and the bytes already read are returned.
            if (err == ERROR_HANDLE_EOF) err = 0;
            break;
        }
        got += read;
        // A short read means the file ended, so the loop stops without issuing another call.
        if (read < want) break;
    }
    return got;
}

DWORD writeAt(HANDLE h, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED o = at(offset);
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), ioChunk)), &written, &o))
            return GetLastError();
        // A write that succeeds yet moves no bytes would make this loop spin forever; it is
        // reported as a full disk instead.
        if (written == 0) return ERROR_DISK_FULL;
        offset += written;
        bytes.remove_prefix(written);
    }
    return 0;
}

std::wstring join(std::wstring_view directory, std::wstring_view name) {
    std::wstring path(directory);
    // A backslash is added only between a non-empty directory and the name: "C:\dir" and "a" give
    // "C:\dir\a", "C:\" and "a" give "C:\a", and an empty directory yields the name alone.
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += name;
    return path;
}

}  // namespace kodrena::platform::win32
