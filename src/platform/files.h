#pragma once
// The file system as the search and the run see it: the one seam between the
// tool and the disk. The system's implementation is in posix/ and win32/,
// the tests' fake in tests/support/. Paths and names are UTF-8.
//
// Every path is reached a directory at a time from its start, by handle,
// following a symbolic link (or junction) only where the link rule allows:
// the link belongs to the running user or to the owner of what it leads to,
// the rule Linux applies in shared directories. The search lists what it
// reaches so; the run opens a listed file once, and every later step goes
// through that File, so it reaches the very file that was read, in the
// directory that held it, whatever has been renamed or swapped since.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kodrena::platform {

enum class FileOp { open, read, write, close };

// Why a file operation failed, for the one place that words it
// (app/messages.h). Those after `changed` are found above the system.
enum class Cause {
    system,         // the system's message says it all
    nameTaken,      // an exclusive create found the name in use
    isDirectory,    // the path names a directory
    notRegular,     // a device, pipe or socket: never opened, read or written
    tooLarge,       // more than memory holds
    untrustedLink,  // a link on the way that the link rule refuses
    replaced,       // the name no longer leads to the file that was read
    inUse,          // a sibling that another run of ours holds open
    cutShort,       // the file ended before the size it had when opened
    changed,        // another program changed the file after it was read
    changedWhileWritten,  // ... while the new content was going in
    recordForeign,        // a record beside the file that does not fit it
    recordOutdated,       // a record of an earlier layout, which is not completed
    recordUntrusted,      // a record made by neither us nor the file's owner
    recordInTheWay,       // a record's name is taken by something else
    copyChanged,          // the original's copy a record names has changed
    backupNameBad,        // the backup name cannot exist on this file system
    backupNamesExhausted, // every backup number is taken
};

// A failed file operation; the parts are kept apart until messages words them.
struct FileError {
    FileOp op = FileOp::open;
    Cause cause = Cause::system;
    std::string path;     // exactly as handed to the operation
    std::string message;  // the system's text, for Cause::system
};

// The path of a sibling: `path` with its last element, `name`, replaced.
[[nodiscard]] inline std::string siblingPath(std::string_view path, std::string_view name, std::string_view sibling) {
    return std::string(path.substr(0, path.size() - std::min(name.size(), path.size()))) + std::string(sibling);
}

// What names a file or directory, whatever path reaches it. `birth` tells a
// reused number apart: the birth time where the file system keeps one (0
// where not; on Windows the file ID itself is not soon reused).
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t birth = 0;
    auto operator<=>(const FileId&) const = default;
};

// What changes whenever a file's content does (or its links, for `changed`):
// its size, and its last-write and change times in the system's own units.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t written = 0;
    std::int64_t changed = 0;
    auto operator<=>(const Stamp&) const = default;
};

enum class Kind {
    file,
    directory,
    link,   // a symbolic link or junction, never a directory here
    other,  // a device, pipe or socket
};

struct Entry {
    std::string name;
    Kind kind = Kind::file;
};

struct Listing {
    FileId id;  // the directory's: lets a walk notice that it goes round
    std::vector<Entry> entries;
};

// Whether a name is in use, links followed. badName: it cannot exist here
// (too long, not allowed), so a longer variant cannot either.
enum class Existence { exists, missing, failed, badName };

class File;

// A sibling of an opened file being made: it appears under its name only
// whole (publish), and a NewFile dropped unpublished leaves nothing behind.
// While it is held no other run of ours may open it.
class NewFile {
public:
    virtual ~NewFile() = default;
    // Error "write".
    [[nodiscard]] virtual std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) = 0;
    // What was put in so far, read back; the count read. Error "read".
    [[nodiscard]] virtual std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) = 0;
    // The first `length` bytes of `from` at `offset`, by the system where it
    // can; error "read" (cutShort) when `from` has fewer now, else "write".
    [[nodiscard]] virtual std::expected<void, FileError> copy(File& from, std::uint64_t offset,
                                                              std::uint64_t length) = 0;
    // Names it, never in place of an entry (nameTaken), readable by nobody
    // who cannot read the file it is beside; then its identity and stamp.
    [[nodiscard]] virtual std::expected<std::pair<FileId, Stamp>, FileError> publish() = 0;
    // Takes its name away again, while the name still leads to it.
    virtual void remove() noexcept = 0;
};

// A file opened for reading by Disk::open or File::openBeside.
class File {
public:
    virtual ~File() = default;

    // As listed: the run's lines and the errors about the file show it.
    [[nodiscard]] virtual const std::string& path() const = 0;
    [[nodiscard]] virtual FileId id() const = 0;
    // As it was when opened.
    [[nodiscard]] virtual Stamp stamp() const = 0;
    // As it is now; error "read".
    [[nodiscard]] virtual std::expected<Stamp, FileError> stampNow() = 0;
    // Reads into `into` from `offset` until it is full or the file ends;
    // the count read. Error "read".
    [[nodiscard]] virtual std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) = 0;
    // Where the first hole of a sparse file begins; the size when it has none
    // or the system cannot tell.
    [[nodiscard]] virtual std::uint64_t firstHole() = 0;

    // The listed entry's name in its directory: the last element of path().
    [[nodiscard]] virtual const std::string& name() const = 0;
    // The identity of the directory that holds the listed entry.
    [[nodiscard]] virtual FileId directoryId() const = 0;

    // Siblings: other names in the directory that held the listed entry.
    // Errors name the path with the sibling's name in place of name().
    [[nodiscard]] virtual Existence existsBeside(std::string_view sibling) = 0;
    // A new sibling, published readable by nobody who cannot read this file,
    // or (onlyUs) by the running user alone.
    enum class Readers { likeFile, onlyUs };
    [[nodiscard]] virtual std::expected<std::unique_ptr<NewFile>, FileError> createBeside(std::string_view sibling,
                                                                                         Readers readers) = 0;
    // A sibling opened for reading, never through a link; nullopt when there
    // is none, inUse when another run holds it. `trusted`: a regular file of
    // one link, made by the running user or by this file's owner.
    struct Sibling {
        std::unique_ptr<File> file;
        bool trusted = false;
    };
    [[nodiscard]] virtual std::expected<std::optional<Sibling>, FileError> openBeside(std::string_view sibling) = 0;
    virtual void removeBeside(std::string_view sibling) noexcept = 0;

    // Writing in place: the file opened again, checked to be this very one
    // (replaced otherwise); never created, cut or renamed. Errors "open".
    [[nodiscard]] virtual std::expected<void, FileError> openForWriting() = 0;
    // Room for `length` bytes without changing the size; false where the
    // file system cannot reserve. Error "write", as below.
    [[nodiscard]] virtual std::expected<bool, FileError> reserve(std::uint64_t length) = 0;
    [[nodiscard]] virtual std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) = 0;
    [[nodiscard]] virtual std::expected<void, FileError> setLength(std::uint64_t length) = 0;
    // Error "close": the last writes may be lost.
    [[nodiscard]] virtual std::expected<void, FileError> closeWriting() = 0;
};

class Disk {
public:
    virtual ~Disk() = default;

    // A directory's entries, without "." and ".."; nullopt when it cannot be
    // reached or opened; what was read when the listing fails part way.
    [[nodiscard]] virtual std::optional<Listing> list(const std::string& dir) = 0;
    // What the path names; a link at its end is followed (where the rule
    // allows) with `followLast`. nullopt when that cannot be told.
    [[nodiscard]] virtual std::optional<Kind> kind(const std::string& path, bool followLast) = 0;
    [[nodiscard]] virtual Existence exists(const std::string& path) = 0;
    // A listed path opened for the run: a regular file, its kind known before
    // it is opened (a device is never opened). Error "open", or "read" for
    // what is not a regular file.
    [[nodiscard]] virtual std::expected<std::unique_ptr<File>, FileError> open(const std::string& path) = 0;
};

// The system's.
Disk& systemDisk();

}  // namespace kodrena::platform
