#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace kodrena::platform {

namespace {

// The one place where errno values become what the layer above sees.
Failure failure(FileOp op, int err) {
    Failure f{op, Cause::system, {}};
    if (op == FileOp::open && err == EEXIST) f.cause = Cause::nameTaken;
    f.message = std::strerror(err);
    return f;
}

std::unexpected<Failure> fail(FileOp op, int err) { return std::unexpected(failure(op, err)); }
std::unexpected<Failure> fail(FileOp op, Cause cause) { return std::unexpected(Failure{op, cause, {}}); }

Presence presenceOf(int err) {
    if (err == ENOENT || err == ENOTDIR) return Presence::missing;
    // Longer numbers make longer names: none of them can exist either.
    if (err == ENAMETOOLONG) return Presence::badName;
    return Presence::failed;
}

int fdOf(const Handle& h) { return static_cast<int>(h.native()); }

uid_t effectiveUser() {
    static const uid_t user = ::geteuid();
    return user;
}

gid_t effectiveGroup() {
    static const gid_t group = ::getegid();
    return group;
}

// The bits a new file loses at its creation; asked once (the run is one thread).
mode_t creationMask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}


int openAt(int dir, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Reads into p[0, n) from the offset until it is full or the file ends; the
// count read, and errno in err when a read failed.
size_t readInto(int fd, char* p, size_t n, off_t offset, int& err) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// 0 or the errno.
int writeAll(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A regular file that takes nothing has no room left.
        if (n == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return 0;
}

// A copy by hand goes through a buffer this large, which stays in the caches.
constexpr std::uint64_t copyChunk = std::uint64_t{256} << 10;
// A copy that may turn out unwanted asks between parts this large.
constexpr std::uint64_t copyStep = std::uint64_t{8} << 20;
// From this size a file is first asked whether it has a hole.
constexpr std::uintmax_t holesFrom = std::uintmax_t{1} << 20;

// --- reaching a listed file -------------------------------------------------

// Links followed on the way to one file; more is taken for a loop.
constexpr int linkHops = 40;

bool trustedLink(int dir, const char* name, const struct stat& link) {
    if (link.st_uid == effectiveUser()) return true;
    struct stat target;
    return ::fstatat(dir, name, &target, 0) == 0 && target.st_uid == link.st_uid;
}

std::expected<std::string, Failure> linkText(int dir, const char* name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
        if (n < 0) return fail(FileOp::open, errno);
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        if (text.size() >= 65536) return fail(FileOp::open, ENAMETOOLONG);
        text.resize(text.size() * 2);
    }
}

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

std::expected<Handle, Failure> openRoot(bool absolute) {
    const int fd = openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
    if (fd < 0) return fail(FileOp::open, errno);
    return Handle(fd);
}

// What the link `name` in `dir` leads to, where it may be followed at all:
// the one place that counts links on the way and applies the rule.
std::expected<std::string, Failure> followedLink(int dir, const char* name, const struct stat& link, int& hops) {
    if (++hops > linkHops) return fail(FileOp::open, ELOOP);
    if (!trustedLink(dir, name, link)) return fail(FileOp::open, Cause::untrustedLink);
    return linkText(dir, name);
}

// Goes down the elements from `at`, following only trusted links; `hops`
// counts the links followed so far.
std::expected<Handle, Failure> walk(Handle at, std::deque<std::string> pending, int& hops) {
    while (!pending.empty()) {
        const std::string element = std::move(pending.front());
        pending.pop_front();
        if (element == ".") continue;
        const int next = openAt(fdOf(at), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (next >= 0) {
            at = Handle(next);
            continue;
        }
        const int err = errno;
        struct stat st;
        if ((err != ELOOP && err != ENOTDIR) ||
            ::fstatat(fdOf(at), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return fail(FileOp::open, err);
        auto target = followedLink(fdOf(at), element.c_str(), st, hops);
        if (!target) return std::unexpected(target.error());
        if (target->starts_with('/')) {
            auto root = openRoot(true);
            if (!root) return std::unexpected(root.error());
            at = std::move(*root);
        }
        pushElements(pending, *target);
    }
    return at;
}

// The directory last opened for a file, kept for the files after it: a
// tree's files come directory by directory, and each walk costs a call per
// element. What it holds is the directory as it was reached then.
struct DirectoryCache {
    std::string path;
    std::shared_ptr<const Handle> handle;
};
DirectoryCache lastDirectory;

std::expected<std::shared_ptr<const Handle>, Failure> openDirectory(const std::string& dir) {
    if (lastDirectory.handle && lastDirectory.path == dir) return lastDirectory.handle;
    auto root = openRoot(dir.starts_with('/'));
    if (!root) return std::unexpected(root.error());
    std::deque<std::string> pending;
    pushElements(pending, dir);
    int hops = 0;
    auto opened = walk(std::move(*root), std::move(pending), hops);
    if (!opened) return std::unexpected(opened.error());
    auto handle = std::make_shared<const Handle>(std::move(*opened));
    lastDirectory = {dir, handle};
    return handle;
}

std::pair<std::string, std::string> splitLast(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    // "/name": the root is the directory.
    return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

// --- handles ---------------------------------------------------------------

std::expected<void, Failure> Handle::close() noexcept {
    const int fd = static_cast<int>(std::exchange(native_, invalid));
    // On Linux the descriptor is gone even after EINTR, so that is no failure.
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
    return fail(FileOp::close, errno);
}

void Handle::reset() noexcept {
    if (native_ != invalid) ::close(static_cast<int>(native_));
    native_ = invalid;
}

// --- the search ------------------------------------------------------------

std::optional<bool> isDirectory(const std::string& path, bool followLast) {
    struct stat st;
    const int r = followLast ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

std::optional<FileId> directoryId(const std::string& dir) {
    struct stat st;
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Presence presence(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return Presence::exists;
    return presenceOf(errno);
}

bool linkTrusted(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return !S_ISLNK(st.st_mode) || trustedLink(AT_FDCWD, path.c_str(), st);
}

std::optional<std::vector<Entry>> listDirectory(const std::string& dir) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        // End of the listing, or a failure part way: either way, what was read.
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not give the kind; ask for the entry itself,
            // so a link still does not count as a directory.
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        entries.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
    }
    ::closedir(d);
    return entries;
}

// --- the run ---------------------------------------------------------------

std::expected<OpenedFile, Failure> openFile(const std::string& path) {
    auto [dirPath, name] = splitLast(path);
    if (name.empty() || name == "." || name == "..") return fail(FileOp::read, EISDIR);
    auto directory = openDirectory(dirPath);
    if (!directory) return std::unexpected(directory.error());

    OpenedFile file;
    file.directory = *directory;
    file.name = name;
    file.fileDirectory = *directory;
    file.fileName = name;
    // The kind first, from the entry itself: a device is never opened, and a
    // link only followed where its owner could have reached the target.
    for (int hops = 0;;) {
        struct stat st;
        if (::fstatat(fdOf(*file.fileDirectory), file.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(FileOp::open, errno);
        if (S_ISLNK(st.st_mode)) {
            const int at = fdOf(*file.fileDirectory);
            auto target = followedLink(at, file.fileName.c_str(), st, hops);
            if (!target) return std::unexpected(target.error());
            auto [targetDir, targetName] = splitLast(*target);
            if (targetName.empty()) return fail(FileOp::read, EISDIR);
            Handle from;
            if (target->starts_with('/')) {
                auto root = openRoot(true);
                if (!root) return std::unexpected(root.error());
                from = std::move(*root);
            } else {
                const int dup = openAt(at, ".", O_PATH | O_DIRECTORY);
                if (dup < 0) return fail(FileOp::open, errno);
                from = Handle(dup);
            }
            std::deque<std::string> pending;
            if (targetDir != "/") pushElements(pending, targetDir);
            auto reached = walk(std::move(from), std::move(pending), hops);
            if (!reached) return std::unexpected(reached.error());
            file.fileDirectory = std::make_shared<const Handle>(std::move(*reached));
            file.fileName = targetName;
            continue;
        }
        // A directory fails at the read with the system's own text, as reading one would.
        if (S_ISDIR(st.st_mode)) return fail(FileOp::read, EISDIR);
        if (!S_ISREG(st.st_mode)) return fail(FileOp::read, Cause::notRegular);
        // Non-blocking and never following: should the entry become a FIFO or
        // a link in the meantime, the open neither hangs nor goes elsewhere.
        const int fd = openAt(fdOf(*file.fileDirectory), file.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return fail(FileOp::open, errno == ELOOP ? ENOENT : errno);
        file.file = Handle(fd);
        struct stat opened;
        if (::fstat(fd, &opened) != 0) return fail(FileOp::read, errno);
        if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return fail(FileOp::open, Cause::replaced);
        file.id = {static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
        file.size = static_cast<std::uint64_t>(opened.st_size > 0 ? opened.st_size : 0);
        return file;
    }
}

std::expected<Content, Failure> readFile(const OpenedFile& file) {
    const int fd = fdOf(file.file);
    // A file is taken at the size it had when opened; one that reports 0 may
    // have content all the same (/proc), and is read to its end.
    const std::uintmax_t size = file.size;
    if (size >= holesFrom) {
        // A hole reads as zeros: such a file is not text, and is known so
        // without reading (a sparse file of any size costs one call).
        const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
        if (hole >= 0 && static_cast<std::uintmax_t>(hole) < size) {
            std::string start(4096, '\0');
            int err = 0;
            start.resize(readInto(fd, start.data(), start.size(), 0, err));
            if (err != 0) return fail(FileOp::read, err);
            return Content::partOfBinary(std::move(start));
        }
    }
    try {
        std::string data;
        if (size > data.max_size()) return fail(FileOp::read, Cause::tooLarge);
        int err = 0;
        if (size > 0) {
            PageBuffer copy(static_cast<size_t>(size));
            copy.shrink(readInto(fd, copy.data(), copy.size(), 0, err));
            if (err != 0) return fail(FileOp::read, err);
            return Content(std::move(copy));
        }
        char chunk[65536];
        for (;;) {
            const size_t got = readInto(fd, chunk, sizeof chunk, static_cast<off_t>(data.size()), err);
            if (err != 0) return fail(FileOp::read, err);
            if (got == 0) break;
            data.append(chunk, got);
            // A NUL already tells what such a file is: a device-like endless
            // stream of zeros is not read on.
            if (std::memchr(chunk, 0, got) != nullptr) return Content::partOfBinary(std::move(data));
        }
        return Content(std::move(data));
    } catch (const std::bad_alloc&) {
        return fail(FileOp::read, Cause::tooLarge);
    } catch (const std::length_error&) {
        return fail(FileOp::read, Cause::tooLarge);
    }
}

Presence presenceBeside(const OpenedFile& file, std::string_view name) {
    struct stat st;
    if (::fstatat(fdOf(*file.directory), std::string(name).c_str(), &st, 0) == 0) return Presence::exists;
    return presenceOf(errno);
}

namespace {

// Gives the new file, created with mode `made`, the original's permission
// bits, and where we may (as root) its owner and group: the copy shows
// nobody more than the file does. Calls only what is not so already.
int copyAccess(int fd, const struct stat& st, mode_t made) {
    const mode_t mode = st.st_mode & 0777;
    if (effectiveUser() == 0 && (st.st_uid != 0 || st.st_gid != effectiveGroup())) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) return errno;
        made = ~mode;  // a change of owner may clear bits: set them again
    }
    if ((made & ~creationMask() & 0777) != mode && ::fchmod(fd, mode) != 0) return errno;
    return 0;
}

// What fills a new file: 0 or the errno, or one of these.
using Fill = std::function<int(int fd)>;
constexpr int endedEarly = -1;  // the file it copies ended early
constexpr int notWanted = -2;   // Wanted said no

std::expected<void, Failure> failFill(int err) {
    if (err == endedEarly) return fail(FileOp::read, Cause::cutShort);
    if (err == notWanted) return fail(FileOp::write, Cause::unwanted);
    return fail(FileOp::write, err);
}

Fill writeParts(std::span<const std::string_view> parts) {
    return [parts](int fd) {
        off_t at = 0;
        for (std::string_view part : parts) {
            if (const int err = writeAll(fd, part, at); err != 0) return err;
            at += static_cast<off_t>(part.size());
        }
        return 0;
    };
}

// The first `size` bytes of `from`, copied by the system, page cache to page
// cache, without a pass through our memory; through a small buffer where it
// cannot (another file system, an old kernel). `wanted` is asked between
// parts of it.
Fill copyOf(int from, std::uint64_t size, const Wanted* wanted) {
    return [from, size, wanted](int fd) {
        off_t in = 0, out = 0;
        const std::uint64_t step = wanted != nullptr ? copyStep : std::uint64_t{1} << 30;
        for (std::uint64_t left = size; left > 0;) {
            if (wanted != nullptr && !(*wanted)(false)) return notWanted;
            const ssize_t n =
                ::copy_file_range(from, &in, fd, &out, static_cast<size_t>(std::min<std::uint64_t>(left, step)), 0);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return endedEarly;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
                return errno;
            // By hand from where it stopped.
            PageBuffer buffer;
            try {
                buffer = PageBuffer(static_cast<std::size_t>(std::min<std::uint64_t>(left, copyChunk)));
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
            while (left > 0) {
                if (wanted != nullptr && !(*wanted)(false)) return notWanted;
                const auto want = static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size()));
                int err = 0;
                const size_t got = readInto(from, buffer.data(), want, in, err);
                if (err != 0) return err;
                if (got < want) return endedEarly;
                if (const int e = writeAll(fd, std::string_view(buffer.data(), got), out); e != 0) return e;
                in += static_cast<off_t>(got);
                out += static_cast<off_t>(got);
                left -= got;
            }
            return 0;
        }
        return 0;
    };
}

// Named after the listed entry, so that a leftover of a killed run is met
// again by the next backup of the same file, and never looks like a backup.
std::string temporaryName(const OpenedFile& file) { return file.name + ".~kodrena-tmp~"; }

// Where the system cannot make unnamed files: a named temporary, linked into
// place. A leftover of ours from a killed run is removed first.
std::expected<void, Failure> createThroughTemporary(const OpenedFile& file, const std::string& name,
                                                    const Fill& fill, const Wanted* wanted) {
    const int dir = fdOf(*file.directory);
    const std::string temporary = temporaryName(file);
    int fd = openAt(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::fstatat(dir, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == effectiveUser() && ::unlinkat(dir, temporary.c_str(), 0) == 0)
            fd = openAt(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        else
            errno = EEXIST;
    }
    if (fd < 0) return fail(FileOp::open, errno == EEXIST ? EBUSY : errno);
    Handle h(fd);
    auto drop = [&](FileOp op, int err) {
        h.reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return op == FileOp::write ? failFill(err) : fail(op, err);
    };
    if (const int err = fill(fd); err != 0) return drop(FileOp::write, err);
    struct stat st;
    if (::fstat(fdOf(file.file), &st) != 0) return drop(FileOp::write, errno);
    if (const int err = copyAccess(fd, st, 0600); err != 0) return drop(FileOp::write, err);
    if (auto closed = h.close(); !closed) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(closed.error());
    }
    if (wanted != nullptr && !(*wanted)(true)) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return failFill(notWanted);
    }
    const int linked = ::linkat(dir, temporary.c_str(), dir, name.c_str(), 0);
    const int err = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    if (linked != 0) return fail(FileOp::open, err);
    return {};
}

std::expected<void, Failure> createFilled(const OpenedFile& file, std::string_view nameView, const Fill& fill,
                                          const Wanted* wanted) {
    const int dir = fdOf(*file.directory);
    const std::string name(nameView);
    // An unnamed file, named only once it is whole: a kill leaves nothing.
    // Unnamed, so it may have the original's bits from the start.
    struct stat st;
    if (::fstat(fdOf(file.file), &st) != 0) return fail(FileOp::write, errno);
    const mode_t made = st.st_mode & 0777;
    const int fd = openAt(dir, ".", O_TMPFILE | O_WRONLY, made);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
            return createThroughTemporary(file, name, fill, wanted);
        return fail(FileOp::open, errno);
    }
    Handle h(fd);
    if (const int err = fill(fd); err != 0) return failFill(err);
    if (const int err = copyAccess(fd, st, made); err != 0) return fail(FileOp::write, err);
    if (wanted != nullptr && !(*wanted)(true)) return failFill(notWanted);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int linked = ::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, naming a descriptor needs the right to do so (root has it).
    if (linked != 0 && errno == ENOENT) linked = ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0) return fail(FileOp::open, errno);
    if (auto closed = h.close(); !closed) {
        ::unlinkat(dir, name.c_str(), 0);
        return std::unexpected(closed.error());
    }
    return {};
}

}  // namespace

std::expected<void, Failure> createBeside(const OpenedFile& file, std::string_view name,
                                          std::span<const std::string_view> parts) {
    return createFilled(file, name, writeParts(parts), nullptr);
}

std::expected<void, Failure> copyBeside(const OpenedFile& file, std::string_view name, const Wanted* wanted) {
    return createFilled(file, name, copyOf(fdOf(file.file), file.size, wanted), wanted);
}

std::expected<Handle, Failure> openForWriting(const OpenedFile& file) {
    const int fd = openAt(fdOf(*file.fileDirectory), file.fileName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Gone, a link now, or a FIFO with no reader: not the file that was read.
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return fail(FileOp::open, Cause::replaced);
        return fail(FileOp::open, errno);
    }
    Handle h(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(FileOp::open, errno);
    if (!S_ISREG(st.st_mode) || FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != file.id)
        return fail(FileOp::open, Cause::replaced);
    return h;
}

std::expected<void, Failure> writeAt(const Handle& file, std::uint64_t offset, std::string_view bytes) {
    if (const int err = writeAll(fdOf(file), bytes, static_cast<off_t>(offset)); err != 0)
        return fail(FileOp::write, err);
    return {};
}

std::expected<bool, Failure> reserve(const Handle& file, std::uint64_t length) {
    int err;
    do err = ::posix_fallocate(fdOf(file), 0, static_cast<off_t>(length));
    while (err == EINTR);
    if (err == 0) return true;
    // Where the file system cannot reserve, glibc falls back to reading and
    // writing single bytes, and the read fails with EBADF on a write-only
    // descriptor before anything is written: that too means "cannot".
    if (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS || err == EBADF) return false;
    return fail(FileOp::write, err);
}

std::expected<void, Failure> setLength(const Handle& file, std::uint64_t length) {
    for (;;) {
        if (::ftruncate(fdOf(file), static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return fail(FileOp::write, errno);
    }
}

std::expected<std::uint64_t, Failure> lengthOf(const Handle& file) {
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return fail(FileOp::write, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Held for this process: another run finds it locked. Where the file system
// has no locks, records go unguarded, as they would without this.
bool lockRecord(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    return errno != EWOULDBLOCK;
}

std::expected<Handle, Failure> createRecord(const OpenedFile& file, std::string_view name) {
    const int fd = openAt(fdOf(*file.directory), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(FileOp::open, errno);
    Handle h(fd);
    if (!lockRecord(fd)) return fail(FileOp::open, Cause::inUse);
    return h;
}

std::expected<std::optional<Handle>, Failure> openRecord(const OpenedFile& file, std::string_view name) {
    const int fd = openAt(fdOf(*file.directory), std::string(name).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Handle>();
        return fail(FileOp::open, errno);
    }
    Handle h(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(FileOp::open, errno);
    if (!S_ISREG(st.st_mode)) return fail(FileOp::open, Cause::notRegular);
    if (!lockRecord(fd)) return fail(FileOp::open, Cause::inUse);
    return std::optional<Handle>(std::move(h));
}

std::expected<std::string, Failure> readAll(const Handle& record) {
    std::string data;
    char chunk[65536];
    for (;;) {
        int err = 0;
        const size_t got = readInto(fdOf(record), chunk, sizeof chunk, static_cast<off_t>(data.size()), err);
        if (err != 0) return fail(FileOp::read, err);
        if (got == 0) return data;
        data.append(chunk, got);
    }
}

void releaseDirectories() noexcept { lastDirectory = {}; }

std::expected<std::size_t, Failure> readPart(const OpenedFile& file, std::uint64_t offset, char* into,
                                             std::size_t n) {
    int err = 0;
    const size_t got = readInto(fdOf(file.file), into, n, static_cast<off_t>(offset), err);
    if (err != 0) return fail(FileOp::read, err);
    return got;
}

RecordTrust recordTrust(const OpenedFile& file, const Handle& record) {
    struct stat r, f;
    if (::fstat(fdOf(record), &r) != 0) return {};
    const bool ours = r.st_uid == effectiveUser() && (r.st_mode & 077) == 0;
    const bool filesOwner = ::fstat(fdOf(file.file), &f) == 0 && f.st_uid == r.st_uid;
    return {r.st_uid == effectiveUser() || filesOwner, ours};
}

void removeBeside(const OpenedFile& file, std::string_view name) noexcept {
    ::unlinkat(fdOf(*file.directory), std::string(name).c_str(), 0);
}

}  // namespace kodrena::platform
