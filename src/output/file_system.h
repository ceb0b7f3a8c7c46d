#pragma once
// The seam between the tool and the file system: the search and the run see
// the disk only through this interface, so tests can put a fake behind it.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content.h"

namespace kodrena::output {

using platform::Content;
using platform::NewContent;
using platform::Transform;

// A failed file operation. The parts are kept apart until the one place that
// shows them (describe).
struct FileError {
    std::string op;       // "open", "read", "write" or "close"
    std::string path;     // exactly as handed to the operation
    std::string message;  // the system's text for the error, or our own
    bool nameTaken = false;  // an exclusive create found the name in use
};

// "op path: message"
[[nodiscard]] std::string describe(const FileError& error);

// The answers of a status query for a backup name. badName is a failure
// that no other number can avoid: the name is too long for the file system or
// not allowed there, and a longer number only makes it longer.
enum class Existence { exists, missing, failed, badName };

struct Status {
    bool isDirectory = false;
};

struct DirId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const DirId&) const = default;
};

struct DirEntry {
    std::string name;
    bool isDirectory = false;  // a symbolic link or junction is never a directory here
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Status following links; nullopt when it cannot be read.
    [[nodiscard]] virtual std::optional<Status> status(const std::string& path) = 0;
    // Status of the last element itself: a link or junction reports no directory.
    [[nodiscard]] virtual std::optional<Status> linkStatus(const std::string& path) = 0;
    // Whether a backup-name candidate is in use, links followed.
    [[nodiscard]] virtual Existence exists(const std::string& path) = 0;
    // Entries of a directory, without "." and "..", in no set order; nullopt
    // when it cannot be opened. A listing that fails part way gives what it read.
    [[nodiscard]] virtual std::optional<std::vector<DirEntry>> list(const std::string& dir) = 0;
    // The identity of a directory, the same for every path that reaches it;
    // nullopt when it cannot be told. Lets a walk notice it is going round.
    [[nodiscard]] virtual std::optional<DirId> directoryId(const std::string& dir) = 0;

    // Every byte of the file, copied or mapped; errors "open" or "read".
    [[nodiscard]] virtual std::expected<Content, FileError> readFile(const std::string& path) = 0;
    // Creates a new file holding the parts one after the other; never replaces
    // an existing entry (nameTaken is set then). A partly written new file is removed.
    [[nodiscard]] virtual std::expected<void, FileError> createFile(
        const std::string& path, std::span<const std::string_view> parts, unsigned permissions) = 0;
    // Replaces the content of an existing file (created when missing) with the
    // new content, keeping the file itself: identity, links, owner, mode,
    // attributes, creation time. When it fails the file holds `original` (what
    // it held) again; only where `original` is the file's own mapped bytes and
    // a write fails after the room was reserved, as on a failing disk, is the
    // file left part new.
    [[nodiscard]] virtual std::expected<void, FileError> rewriteFile(const std::string& path,
                                                                     const NewContent& content,
                                                                     std::string_view original,
                                                                     unsigned permissions) = 0;
};

// The system's file system.
FileSystem& realFileSystem();

}  // namespace kodrena::output
