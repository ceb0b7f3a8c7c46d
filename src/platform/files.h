#pragma once
// The system's file operations, with UTF-8 paths. One implementation per
// system; the system's error codes are turned into a Failure in one place
// there.
//
// The search works on paths. The run works on opened files: a listed path is
// opened once, and the backup copy, the rewrite and any record kept beside
// the file then go through what was opened, so they reach the very file that
// was read, in the very directory that held it, whatever has been renamed or
// swapped for a link since.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/content.h"

namespace kodrena::platform {

enum class FileOp { open, read, write, close };

// What the layer above must tell apart; everything else is in the message.
enum class Cause {
    system,         // the system's message says it all
    nameTaken,      // an exclusive create found the name in use
    isDirectory,    // the path names a directory
    notRegular,     // a device, pipe or socket: never opened, read or written
    tooLarge,       // the content does not fit in memory
    untrustedLink,  // a link on the way belongs neither to us nor to its target's owner
    replaced,       // the name no longer leads to the file that was read
    inUse,          // a record another run of ours holds open
    cutShort,       // the file ended before the size it had when opened
    unwanted,       // a copy begun ahead was not wanted after all, and dropped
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
    bool isLink = false;       // a symbolic link or junction
};

// What names a file or directory on its volume, whatever path reaches it.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileId&) const = default;
};

// --- the search ------------------------------------------------------------

// Whether the path names a directory; nullopt when its status cannot be read.
// followLast = false answers for a link itself (never a directory).
[[nodiscard]] std::optional<bool> isDirectory(const std::string& path, bool followLast);
[[nodiscard]] Presence presence(const std::string& path);
// Entries without "." and ".."; nullopt when the directory cannot be opened,
// what was read when the listing fails part way.
[[nodiscard]] std::optional<std::vector<Entry>> listDirectory(const std::string& dir);
// nullopt when it cannot be told.
[[nodiscard]] std::optional<FileId> directoryId(const std::string& dir);
// Whether a link at the end of the path may be followed: it is no link, or
// it belongs to the running user or to the owner of what it leads to (the
// rule Linux applies to links in shared directories). False when unsure.
[[nodiscard]] bool linkTrusted(const std::string& path);

// --- the run ---------------------------------------------------------------

// An open file or directory of the system's, closed when dropped.
class Handle {
public:
    Handle() = default;
    explicit Handle(std::intptr_t native) noexcept : native_(native) {}
    Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, invalid)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = std::exchange(other.native_, invalid);
        }
        return *this;
    }
    ~Handle() { reset(); }

    [[nodiscard]] bool valid() const noexcept { return native_ != invalid; }
    [[nodiscard]] std::intptr_t native() const noexcept { return native_; }
    // Closes now; a close failure (the last writes may be lost) is "close".
    [[nodiscard]] std::expected<void, Failure> close() noexcept;
    // Closes now, ignoring a failure (for what is dropped anyway).
    void reset() noexcept;

    static constexpr std::intptr_t invalid = -1;  // -1 is INVALID_HANDLE_VALUE too

private:
    std::intptr_t native_ = invalid;
};

// A listed file, open for reading.
struct OpenedFile {
    // The directory that holds the listed entry (backup copies and records
    // go beside it there), and the entry's name in it.
    std::shared_ptr<const Handle> directory;
    std::string name;
    // Where the file itself is: the same, unless the entry is a link.
    std::shared_ptr<const Handle> fileDirectory;
    std::string fileName;
    Handle file;
    FileId id;
    std::uint64_t size = 0;
};

// Opens a regular file for reading. Every directory on the way and the file
// itself are reached without following a link that linkTrusted would refuse
// (Cause::untrustedLink); the file's kind is known before it is opened, so a
// device or pipe is never opened (Cause::notRegular, or isDirectory).
[[nodiscard]] std::expected<OpenedFile, Failure> openFile(const std::string& path);

// Every byte of the file, copied. A file known to hold a NUL byte
// may be read only in part (Content::heldNul); one that cannot be held is
// Cause::tooLarge.
[[nodiscard]] std::expected<Content, Failure> readFile(const OpenedFile& file);

// Lets go of the directory kept open for the next file of the same one: at
// the end of a run, as on Windows a directory held open cannot be removed.
void releaseDirectories() noexcept;

// Reads into[0, n) from `offset` until it is full or the file ends, and
// gives the count read; it may be called from two threads at once.
[[nodiscard]] std::expected<std::size_t, Failure> readPart(const OpenedFile& file, std::uint64_t offset, char* into,
                                                           std::size_t n);

// Whether a name beside the listed entry is in use, links followed.
[[nodiscard]] Presence presenceBeside(const OpenedFile& file, std::string_view name);

// Creates `name` beside the listed entry holding the parts one after the
// other, readable by no one who cannot read the file (its permission bits,
// and its owner and group where we may set them; on Windows its access
// list). The name appears only once the content is complete, and never
// replaces an entry (Cause::nameTaken).
[[nodiscard]] std::expected<void, Failure> createBeside(const OpenedFile& file, std::string_view name,
                                                        std::span<const std::string_view> parts);

// For a copy begun before it is known to be wanted: asked between its parts
// with `wait` false (false stops it), and once it is whole with `wait` true,
// which waits for the answer. One not wanted is dropped unnamed.
using Wanted = std::function<bool(bool wait)>;

// createBeside with the file's own first `file.size` bytes, copied from
// the file opened for reading without holding them (Cause::cutShort when it
// has fewer now); with `wanted`, Cause::unwanted when it is not.
[[nodiscard]] std::expected<void, Failure> copyBeside(const OpenedFile& file, std::string_view name,
                                                      const Wanted* wanted = nullptr);

// The file opened again for writing, by its name, checked to be the very file
// that was read (Cause::replaced otherwise). A file we may not write fails
// here with the system's text.
[[nodiscard]] std::expected<Handle, Failure> openForWriting(const OpenedFile& file);

// What a rewrite needs of a file open for writing. Every failure is "write".
[[nodiscard]] std::expected<void, Failure> writeAt(const Handle& file, std::uint64_t offset,
                                                   std::string_view bytes);
// Room for `length` bytes reserved, so that a full disk shows before any old
// byte changes. False when this file system cannot reserve.
[[nodiscard]] std::expected<bool, Failure> reserve(const Handle& file, std::uint64_t length);
[[nodiscard]] std::expected<void, Failure> setLength(const Handle& file, std::uint64_t length);
[[nodiscard]] std::expected<std::uint64_t, Failure> lengthOf(const Handle& file);

// A small file of ours beside the listed entry (a record of a rewrite in
// progress): created new for reading and writing, opened if it is there,
// and removed. Links are never followed. It is held for this process alone
// while open: opening one another run holds is Cause::inUse.
[[nodiscard]] std::expected<Handle, Failure> createRecord(const OpenedFile& file, std::string_view name);
// nullopt when there is none.
[[nodiscard]] std::expected<std::optional<Handle>, Failure> openRecord(const OpenedFile& file,
                                                                       std::string_view name);
[[nodiscard]] std::expected<std::string, Failure> readAll(const Handle& record);
// Whom a record found beside the file may be believed of: one made by the
// running user or by the file's owner tells of the file (`trusted`); only
// one of the running user's that nobody else may read takes our own slots
// (`ours`).
struct RecordTrust {
    bool trusted = false;
    bool ours = false;
};
[[nodiscard]] RecordTrust recordTrust(const OpenedFile& file, const Handle& record);
void removeBeside(const OpenedFile& file, std::string_view name) noexcept;

}  // namespace kodrena::platform
