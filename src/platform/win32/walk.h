#pragma once
// Reaching directories by handle, a directory at a time from the path's
// start, and the system's Disk that the search and the run see.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/win32/native.h"

namespace kodrena::platform::win32 {

// A directory held open. While it is held it cannot be renamed or removed
// (no FILE_SHARE_DELETE), nor can any directory above it on the file systems
// that refuse to rename a directory with open files inside, so its path
// keeps leading there.
struct Directory {
    Handle handle;
    std::wstring path;         // in the long form: names beside it are reached by it
    std::optional<FileId> id;  // once asked: it costs the volume's serial

    // Its identity and its volume's serial, asked once: the files in it share the serial.
    [[nodiscard]] DWORD identity(FileId& out);
    [[nodiscard]] DWORD volumeSerial(std::uint64_t& out);
};
using DirectoryPtr = std::shared_ptr<Directory>;

// Where the last element of a path is: the directory that holds it, reached
// by the walk, and its name. `name` is empty, "." or ".." where the path
// names a directory by its own path ("d\", "d\..") or a root.
struct Place {
    DirectoryPtr directory;
    std::wstring name;
};

// Lets go of the directories held for the next walk, so that they can be
// removed (a test's tree); the next walk starts from the root again.
void forgetDirectories() noexcept;

// Whether the name `wide` (the long form) is in use, links followed.
[[nodiscard]] Existence existenceAt(const std::wstring& wide);

class SystemDisk final : public Disk {
public:
    std::optional<Listing> list(const std::string& dir) override;
    std::optional<Kind> kind(const std::string& path, bool followLast) override;
    Existence exists(const std::string& path) override;
    std::expected<std::unique_ptr<File>, FileError> open(const std::string& path) override;

private:
    // Walks to the directory that holds the path's last element, errors
    // naming `path` with `op` for a device path (notRegular) and `open` else.
    std::expected<Place, FileError> place(const std::string& path, FileOp deviceOp);
    // The directory the whole path names.
    std::expected<DirectoryPtr, FileError> directory(const std::string& path);
};

}  // namespace kodrena::platform::win32
