#pragma once
// The seam between the tool and the file system: the search and the run see
// the disk only through this interface, so tests can put a fake behind it.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content.h"
#include "platform/files.h"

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
    bool isLink = false;       // a symbolic link or junction
};

// What became of a rewrite that a killed run left unfinished.
enum class Resumed {
    none,      // there was none, or nothing of it had been written: the file is as it was
    finished,  // it has now been completed: the file holds the whole new content
    pending,   // there is one, and a dry run leaves it as it is
};

// A listed file, opened: every operation reaches this very file, in the
// directory that held it when it was opened, whatever is renamed or swapped
// for a link under its path meanwhile.
class OpenFile {
public:
    virtual ~OpenFile() = default;

    // The path as listed: the run's lines and every error text show it.
    [[nodiscard]] virtual const std::string& path() const = 0;
    // Every byte of the file, copied; error "read". A file known
    // to hold a NUL byte may come only in part (Content::heldNul).
    [[nodiscard]] virtual std::expected<Content, FileError> read() = 0;
    // The file's bytes [from, to), `to` no further than its size when it was
    // opened, handed to `take` a part at a time in order, every part but the
    // last partBytes long, while it returns true. True when they all came
    // (or `take` stopped them), false when the file ended first; error
    // "read". Holds no more than a part: for what only needs to look at the
    // bytes. The real one may be called from two threads at once.
    static constexpr std::size_t partBytes = std::size_t{256} << 10;
    using TakePart = std::function<bool(std::string_view part)>;
    [[nodiscard]] virtual std::expected<bool, FileError> readParts(std::uint64_t from, std::uint64_t to,
                                                                   const TakePart& take) = 0;
    // The size the file had when it was opened.
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Whether the name made of the file's own and `suffix` is in use beside
    // it, links followed (a backup-name candidate). Errors name path + suffix.
    [[nodiscard]] virtual Existence existsBeside(std::string_view suffix) = 0;
    // Creates that name beside the file, holding the parts one after the
    // other and readable by nobody who cannot read the file. It appears only
    // once complete and never replaces an entry (nameTaken then).
    [[nodiscard]] virtual std::expected<void, FileError> createBeside(
        std::string_view suffix, std::span<const std::string_view> parts) = 0;
    // createBeside with the file's own bytes, up to the size it had when
    // opened, copied without being held; "read" when it has fewer now.
    // With `wanted` (a copy begun before it is known to be needed) it is
    // named only if that says so (platform::Wanted), else dropped unnamed.
    [[nodiscard]] virtual std::expected<void, FileError> copyBeside(std::string_view suffix,
                                                                    const platform::Wanted* wanted) = 0;
    // Replaces the file's content in place with the new content, keeping the
    // file itself: identity, links, owner, mode, attributes, creation time.
    // Never creates a file, and fails without writing when the path no longer
    // leads to the file that was read. Until it returns, a record beside the
    // file lets a later run complete it should this run be killed. When it
    // fails, the file holds `original` (what it held) again; only where the
    // body is left in the file (NewContent::unread, `original` then empty)
    // and a write fails after the room was reserved, as on a failing disk, or
    // the file changed meanwhile, is it left part new, with its record, for
    // the next run to complete.
    [[nodiscard]] virtual std::expected<void, FileError> rewrite(const NewContent& content,
                                                                 std::string_view original) = 0;
    // Before anything else: completes a rewrite of this file that a killed
    // run left unfinished (a dry run only reports it). Fails, changing
    // nothing, when the record found does not fit this file.
    // `transforms` are those the run may have used, found by their tags.
    [[nodiscard]] virtual std::expected<Resumed, FileError> resume(
        bool dryRun, std::span<const Transform* const> transforms) = 0;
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
    // Whether the search may go through a link at the end of the path: it
    // is no link, or it belongs to the running user or to its target's owner.
    [[nodiscard]] virtual bool mayFollow(const std::string& path) = 0;
    // Entries of a directory, without "." and "..", in no set order; nullopt
    // when it cannot be opened. A listing that fails part way gives what it read.
    [[nodiscard]] virtual std::optional<std::vector<DirEntry>> list(const std::string& dir) = 0;
    // The identity of a directory, the same for every path that reaches it;
    // nullopt when it cannot be told. Lets a walk notice it is going round.
    [[nodiscard]] virtual std::optional<DirId> directoryId(const std::string& dir) = 0;

    // Opens a listed path for the run: a regular file, reached through no
    // link that mayFollow would refuse; error "open" (or "read" for what is
    // not a regular file).
    [[nodiscard]] virtual std::expected<std::unique_ptr<OpenFile>, FileError> open(const std::string& path) = 0;
    // The run is over: removes what it kept between files (the record of the
    // directory it was in). Opening a file afterwards begins anew.
    virtual void finish() noexcept {}
};

// The system's file system.
FileSystem& realFileSystem();

}  // namespace kodrena::output
