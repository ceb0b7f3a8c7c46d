#pragma once
// Inside the POSIX implementation of the seam: descriptors, errno in one
// place, and reaching directories by handle.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace kodrena::platform::posix {

// A descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closes now; the errno of a failed close, else 0.
    int close() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// The one place where errno values become file errors.
[[nodiscard]] FileError failure(FileOp op, int err, std::string path);
[[nodiscard]] inline std::unexpected<FileError> fail(FileOp op, int err, std::string path) {
    return std::unexpected(failure(op, err, std::move(path)));
}
[[nodiscard]] inline std::unexpected<FileError> fail(FileOp op, Cause cause, std::string path) {
    return std::unexpected(FileError{op, cause, std::move(path), {}});
}
[[nodiscard]] Existence existenceOf(int err);

// openat, again after EINTR, never inherited, never a controlling terminal.
int openAt(int dir, const char* name, int flags, mode_t mode = 0);
uid_t effectiveUser();

// Whether the link `name` in `dir`, whose own status is `link`, may be
// followed: it is ours, or its owner owns what it leads to.
bool linkRuleAllows(int dir, const char* name, const struct stat& link);

// A directory reached from the start of `dir` a directory at a time, links
// followed only where the rule allows; errno, or -1 for a refused link.
using Directory = std::shared_ptr<const Fd>;
constexpr int refusedLink = -1;
[[nodiscard]] std::expected<Directory, int> reachDirectory(const std::string& dir);
// Drops the directories kept on the way, so that the next path is reached from its start (for tests).
void forgetDirectories() noexcept;
// From an open directory, the elements of `rest` ("a/b"), the same way.
[[nodiscard]] std::expected<Directory, int> reachFrom(Directory from, std::string_view rest, int& hops);
// The target of the link `name` in `dir`.
[[nodiscard]] std::expected<std::string, int> linkText(int dir, const char* name);
// Links followed on the way to one entry; more is taken for a loop.
constexpr int linkHops = 40;

// "dir/name" into its directory ("" for none, "/" for the root) and name.
[[nodiscard]] std::pair<std::string, std::string> splitLast(std::string_view path);

// What statx tells of an open file.
struct Status {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    nlink_t links = 0;
    FileId id;
    Stamp stamp;
};
[[nodiscard]] std::expected<Status, int> statusOf(int fd);

// Reads into p[0, n) from the offset until it is full or the file ends; the
// count read, or the errno.
[[nodiscard]] std::expected<size_t, int> readInto(int fd, char* p, size_t n, off_t offset);
// 0 or the errno.
[[nodiscard]] int writeAll(int fd, std::string_view bytes, off_t offset);
// Held for this process while the descriptor is open: another run of ours
// finds it in use. Where the file system has no locks, nothing is guarded.
bool lock(int fd);

// Who may read a new sibling: what the original shows, taken when it is made.
struct Access {
    mode_t mode = 0600;
    bool setOwner = false;  // else the running user's, as made
    uid_t owner = 0;
    gid_t group = 0;
    std::string list;  // the access list's attribute, empty for none
};
// What a sibling of the open file `original`, whose status is `status`, may
// show; `apart`: it was reached through a link from another directory.
[[nodiscard]] Access accessOf(const Status& status, int original, bool apart);
// The bits a new file loses at its creation.
[[nodiscard]] mode_t creationMask();

// A sibling being made in `directory` as `name`, filled through `fd` (an
// unnamed file, or the named `temporary`).
[[nodiscard]] std::unique_ptr<NewFile> makeNewFile(Directory directory, std::string name, std::string path, Fd fd,
                                                   std::string temporary, Access access);
// The descriptor of a File of this layer.
[[nodiscard]] int descriptorOf(File& file);

}  // namespace kodrena::platform::posix
