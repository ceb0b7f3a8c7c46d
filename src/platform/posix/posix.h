#pragma once
// Inside the POSIX implementation of the seam: descriptors, errno in one
// place, and reaching directories by handle.
#include <sys/stat.h>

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
    nlink_t links = 0;
    FileId id;
    Stamp stamp;
};
[[nodiscard]] std::expected<Status, int> statusOf(int fd);

}  // namespace kodrena::platform::posix
