#include "platform/win32/native.h"

#include <winternl.h>

#include <cstring>

#include "platform/win32/error_text.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

DWORD Handle::close() noexcept {
    if (!valid()) return 0;
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) ? 0 : GetLastError();
}

Handle openPath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return Handle(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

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

bool notSupportedHere(DWORD code) {
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
           code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_INVALID_PARAMETER;
}

DWORD basicOf(HANDLE h, Basic& out) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return GetLastError();
    out = {info.FileAttributes, 0, info.LastWriteTime.QuadPart, info.ChangeTime.QuadPart};
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return GetLastError();
        out.tag = tag.ReparseTag;
    }
    return 0;
}

DWORD standardOf(HANDLE h, FILE_STANDARD_INFO& out) {
    return GetFileInformationByHandleEx(h, FileStandardInfo, &out, sizeof out) ? 0 : GetLastError();
}

namespace {

using QueryFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// The system's own query of a file's number, the one that asks nothing of
// its volume. Looked up, not linked: ntdll is loaded in every process.
QueryFile queryFile() {
    static const QueryFile query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryFile>(reinterpret_cast<void (*)()>(
                                      GetProcAddress(ntdll, "NtQueryInformationFile")));
    }();
    return query;
}

}  // namespace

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
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.assign(n, L'\0');
    }
    return {};
}

std::wstring join(std::wstring_view directory, std::wstring_view name) {
    std::wstring path(directory);
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += name;
    return path;
}

}  // namespace kodrena::platform::win32
