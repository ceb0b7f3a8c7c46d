// Reaching directories by handle, and what the search asks of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/posix/posix.h"

namespace kodrena::platform::posix {

// Returns 0 or the errno of the failed close; the member is set to -1 before the call, so this
// object never closes the same descriptor twice.
int Fd::close() noexcept {
    const int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is gone even after EINTR, so that is no failure.
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

// Closes any descriptor held, ignoring the result, and takes ownership of fd; passing -1 only
// closes.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// The sentinel refusedLink becomes untrustedLink with no system text; EEXIST counts as nameTaken
// only for an open, and any other code is a system cause carrying strerror's text.
FileError failure(FileOp op, int err, std::string path) {
    if (err == refusedLink) return {op, Cause::untrustedLink, std::move(path), {}};
    const Cause cause = op == FileOp::open && err == EEXIST ? Cause::nameTaken : Cause::system;
    return {op, cause, std::move(path), std::strerror(err)};
}

// ENOTDIR means some element on the way is not a directory, so the name cannot be there either.
Existence existenceOf(int err) {
    if (err == ENOENT || err == ENOTDIR) return Existence::missing;
    // Longer numbers make longer names: none of them can exist either.
    if (err == ENAMETOOLONG) return Existence::badName;
    return Existence::failed;
}

// Returns the descriptor, or -1 with errno set; an interrupted call is tried again. O_CLOEXEC
// keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal from becoming the
// controlling one.
int openAt(int dir, const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

uid_t effectiveUser() {
    // Asked once; a function-local static is initialised once even with several threads.
    static const uid_t user = ::geteuid();
    return user;
}

// A link owned by the running user is followed; any other only when its target exists and has the
// link's owner (fstatat with 0 follows the link).
bool linkRuleAllows(int dir, const char* name, const struct stat& link) {
    if (link.st_uid == effectiveUser()) return true;
    struct stat target;
    return ::fstatat(dir, name, &target, 0) == 0 && target.st_uid == link.st_uid;
}

// readlinkat writes no terminator and cuts a long target short silently, so a result that fills
// the buffer may be cut. A 300-byte target: 256 comes back full, the buffer grows to 512, and 300
// fits.
std::expected<std::string, int> linkText(int dir, const char* name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        // The buffer goes 256, 512, and so on; one that still fills 65536 bytes is refused.
        if (text.size() >= 65536) return std::unexpected(ENAMETOOLONG);
        text.resize(text.size() * 2);
    }
}

// "a/b/c" gives {"a/b", "c"}, "name" gives {"", "name"}, and "a/" gives {"a", ""}.
std::pair<std::string, std::string> splitLast(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    // "/name": the root is the directory.
    return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

std::expected<Status, int> statusOf(int fd) {
    struct statx st;
    // An empty path with AT_EMPTY_PATH asks about the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::unexpected(errno);
    const auto ns = [](const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    Status s;
    s.mode = st.stx_mode;
    s.owner = st.stx_uid;
    s.group = st.stx_gid;
    s.links = st.stx_nlink;
    // The identity is device, inode, and the birth time in nanoseconds when the file system
    // reports it, 0 when it does not.
    s.id = {(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
            (st.stx_mask & STATX_BTIME) != 0 ? static_cast<std::uint64_t>(ns(st.stx_btime)) : 0};
    s.stamp = {st.stx_size, ns(st.stx_mtime), ns(st.stx_ctime)};
    return s;
}

namespace {

// Empty elements from leading, doubled or trailing slashes are dropped, and the rest go in order
// ahead of what is pending, so a link's target is walked before what followed the link: pending
// {"d"} with "a//b/" becomes {"a", "b", "d"}.
void pushElements(std::deque<std::string>& pending, std::string_view path) {
    std::deque<std::string> elements;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) elements.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    pending.insert(pending.begin(), elements.begin(), elements.end());
}

std::expected<Directory, int> openRoot(bool absolute) {
    // O_PATH gives a handle for lookups only, not for reading.
    const int fd = openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
    if (fd < 0) return std::unexpected(errno);
    return std::make_shared<const Fd>(fd);
}

// Goes down the elements from `at`; `hops` counts the links followed so far.
std::expected<Directory, int> walk(Directory at, std::deque<std::string> pending, int& hops) {
    while (!pending.empty()) {
        const std::string element = std::move(pending.front());
        pending.pop_front();
        // ".." is not skipped: it is opened from the current handle.
        if (element == ".") continue;
        // With O_NOFOLLOW a link as the element fails with ELOOP or ENOTDIR; the fstatat below
        // tells a link apart from an entry that is no directory.
        const int next = openAt(at->get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (next >= 0) {
            at = std::make_shared<const Fd>(next);
            continue;
        }
        const int err = errno;
        struct stat st;
        // Any other failure, or an entry that is not a link, returns that errno.
        if ((err != ELOOP && err != ENOTDIR) ||
            ::fstatat(at->get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return std::unexpected(err);
        // hops runs across the whole call to reachDirectory; too many links fail as the system's
        // own lookup does.
        if (++hops > linkHops) return std::unexpected(ELOOP);
        if (!linkRuleAllows(at->get(), element.c_str(), st)) return std::unexpected(refusedLink);
        auto target = linkText(at->get(), element.c_str());
        if (!target) return std::unexpected(target.error());
        // A relative target resolves from `at`, still the directory holding the link; an absolute
        // one restarts at the root.
        if (target->starts_with('/')) {
            auto root = openRoot(true);
            if (!root) return root;
            at = std::move(*root);
        }
        // At "/a" with pending {"l", "x"} and l pointing to "../b", pending becomes {"..", "b",
        // "x"}.
        pushElements(pending, *target);
    }
    return at;
}

// The directories on the way to the one last reached, each by the text
// that reached it: a search goes depth first and the run directory by
// directory, so the next path nearly always begins with one of them. Kept
// to a bounded depth, as every one holds a descriptor.
struct Reached {
    std::string path;
    Directory handle;
};
// Each kept path extends the one before it at an element boundary; only an absolute start keeps
// its root, as "/".
std::vector<Reached> chain;
constexpr std::size_t chainLimit = 64;

}  // namespace

std::expected<Directory, int> reachFrom(Directory from, std::string_view rest, int& hops) {
    std::deque<std::string> pending;
    pushElements(pending, rest);
    return walk(std::move(from), std::move(pending), hops);
}

// Failing anywhere leaves the directories already reached kept.
std::expected<Directory, int> reachDirectory(const std::string& dir) {
    // The longest kept prefix that ends at an element.
    while (!chain.empty()) {
        const std::string& p = chain.back().path;
        if (dir == p) return chain.back().handle;
        // The boundary test keeps "/a" from matching "/ab/c"; "/" ends with '/', so it matches
        // every absolute path. dir is longer than p here, so dir[p.size()] is in range.
        if (dir.starts_with(p) && (dir[p.size()] == '/' || p.ends_with('/'))) break;
        chain.pop_back();
    }
    const bool absolute = dir.starts_with('/');
    Directory at;
    size_t done = 0;
    if (!chain.empty()) {
        at = chain.back().handle;
        done = chain.back().path.size();
    } else {
        auto root = openRoot(absolute);
        if (!root) return root;
        at = std::move(*root);
        if (absolute) chain.push_back({"/", at});
    }
    int hops = 0;
    // An element at a time, so that each directory on the way is kept.
    while (done < dir.size()) {
        // Leading and doubled slashes are skipped; trailing ones end the loop with nothing more
        // kept.
        size_t from = done;
        while (from < dir.size() && dir[from] == '/') ++from;
        if (from == dir.size()) break;
        size_t end = dir.find('/', from);
        if (end == std::string::npos) end = dir.size();
        // One element per call, though a link in it can make many steps.
        auto next = reachFrom(at, std::string_view(dir).substr(from, end - from), hops);
        if (!next) return next;
        at = std::move(*next);
        // The shallowest entry goes first; its descriptor closes once no handle from it is held
        // elsewhere.
        if (chain.size() == chainLimit) chain.erase(chain.begin());
        // Kept under the text, not the resolved place: for a link "l" the entry is ".../l" holding
        // the target, so later paths through the same text reuse it.
        chain.push_back({dir.substr(0, end), at});
        done = end;
    }
    return at;
}

// Drops the descriptors the chain alone holds.
void forgetDirectories() noexcept { chain.clear(); }

namespace {

std::optional<Kind> kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return Kind::directory;
    if (S_ISLNK(mode)) return Kind::link;
    if (S_ISREG(mode)) return Kind::file;
    // FIFOs, sockets and devices fall here; the optional is never empty.
    return Kind::other;
}

}  // namespace

// Every failure gives nullopt with no reason; an empty dir means the current directory.
std::optional<Listing> listDirectory(const std::string& dir) {
    auto at = reachDirectory(dir.empty() ? std::string(".") : dir);
    if (!at) return std::nullopt;
    // The O_PATH handle cannot be read, so "." is opened through it for reading the same
    // directory.
    const int fd = openAt((*at)->get(), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    struct stat self;
    if (::fstat(fd, &self) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // On success the DIR owns fd and closedir closes it; on failure fd is still ours.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    Listing listing;
    // Unlike statusOf, this identity never carries a birth time.
    listing.id = {static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino), 0};
    for (;;) {
        // The end of the listing, or a failure part way: either way, what was read.
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Kind kind = e->d_type == DT_DIR ? Kind::directory
                    : e->d_type == DT_LNK ? Kind::link
                    : e->d_type == DT_REG ? Kind::file
                                          : Kind::other;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not give the kind; ask for the entry itself.
            struct stat st;
            // If the entry cannot be asked either, it is taken to be a file.
            kind = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? *kindOf(st.st_mode) : Kind::file;
        }
        listing.entries.push_back({std::string(name), kind});
    }
    ::closedir(d);
    return listing;
}

std::optional<Kind> kindOfPath(const std::string& path, bool followLast) {
    auto [dir, name] = splitLast(path);
    // "", ".", ".." or a trailing slash: the whole path is reached as a directory, and reaching it
    // is the answer, as with "/" split into {"/", ""}.
    if (name.empty() || name == "." || name == "..") {
        auto at = reachDirectory(path.empty() ? std::string(".") : path);
        if (!at) return std::nullopt;
        return Kind::directory;
    }
    auto at = reachDirectory(dir.empty() ? std::string(".") : dir);
    if (!at) return std::nullopt;
    struct stat st;
    if (::fstatat((*at)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode) || !followLast) return kindOf(st.st_mode);
    // The link named is checked with the same owner rule as links on the way.
    if (!linkRuleAllows((*at)->get(), name.c_str(), st)) return std::nullopt;
    if (::fstatat((*at)->get(), name.c_str(), &st, 0) != 0) return std::nullopt;
    return kindOf(st.st_mode);
}

Existence existenceOfPath(const std::string& path) {
    struct stat st;
    // Plain stat on the path: it follows links and goes through neither the kept chain nor the
    // owner rule.
    if (::stat(path.c_str(), &st) == 0) return Existence::exists;
    return existenceOf(errno);
}

}  // namespace kodrena::platform::posix
