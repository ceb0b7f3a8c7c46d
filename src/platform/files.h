#pragma once
// The system's file operations, each a whole task ("read this file"), with
// UTF-8 paths. One implementation per system; the system's error codes are
// turned into a Failure in one place there.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content.h"

namespace kodrena::platform {

enum class FileOp { open, read, write, close };

// What the layer above must tell apart; everything else is in the message.
enum class Cause {
    system,       // the system's message says it all
    nameTaken,    // an exclusive create found the name in use
    isDirectory,  // opened for writing, but the path names a directory
    notRegular,   // a device, pipe or socket: never read or written whole
    tooLarge,     // the content does not fit in memory
};

struct Failure {
    FileOp op;
    Cause cause = Cause::system;
    std::string message;  // the system's text for the error
};

// The answer to "is this name in use?", links followed.
enum class Presence {
    exists,
    missing,  // no such entry, or a directory on the way is missing
    failed,   // the query failed for another reason
    badName,  // failed because the name cannot exist here (too long, not allowed)
};

struct Entry {
    std::string name;
    bool isDirectory = false;  // a link is never a directory here
};

// Whether the path names a directory; nullopt when its status cannot be read.
// followLast = false answers for a link itself (never a directory).
[[nodiscard]] std::optional<bool> isDirectory(const std::string& path, bool followLast);
[[nodiscard]] Presence presence(const std::string& path);
// Entries without "." and ".."; nullopt when the directory cannot be opened,
// what was read when the listing fails part way.
[[nodiscard]] std::optional<std::vector<Entry>> listDirectory(const std::string& dir);

// What names a directory on its volume, whatever path reaches it; nullopt
// when it cannot be told.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};
[[nodiscard]] std::optional<FileId> directoryId(const std::string& dir);

// Every byte of the file. A large file may come mapped rather than copied.
[[nodiscard]] std::expected<Content, Failure> readFile(const std::string& path);
// Creates the file exclusively; removes it again when the writing fails.
[[nodiscard]] std::expected<void, Failure> createFile(const std::string& path,
                                                      std::span<const std::string_view> parts,
                                                      unsigned permissions);
// Writes the content over the existing file in place (creating it when
// missing), the space reserved first. When a write fails after bytes were
// changed, puts `original` (what the file held) back; where the original is
// the file's own mapped bytes, it is copied first unless the space could be
// reserved.
[[nodiscard]] std::expected<void, Failure> rewriteFile(const std::string& path, const NewContent& content,
                                                       std::string_view original, unsigned permissions);

}  // namespace kodrena::platform
