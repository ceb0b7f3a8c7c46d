// Opened files, their siblings and the system's Disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/posix/posix.h"

namespace kodrena::platform::posix {

std::optional<Listing> listDirectory(const std::string& dir);
std::optional<Kind> kindOfPath(const std::string& path, bool followLast);
Existence existenceOfPath(const std::string& path);

namespace {

// A copy by hand, where the system cannot copy, goes through this much at a time.
constexpr std::size_t copyBytes = std::size_t{1} << 20;
// Where a new file is filled when the system has no unnamed files: after the
// listed entry's name, so that a killed run's leftover is met again by the
// next backup of the same file.
constexpr std::string_view temporarySuffix = ".~kodrena-tmp~";
// The access list, kept by the system as an extended attribute.
constexpr const char* accessListName = "system.posix_acl_access";

// Reads into p[0, n) from the offset until it is full or the file ends; the
// count read, or the errno.
std::expected<size_t, int> readInto(int fd, char* p, size_t n, off_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno);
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

// Held for this process while the descriptor is open: another run of ours
// finds it in use. Where the file system has no locks, nothing is guarded.
bool lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

class PosixFile;
FileId identityOf(const Directory& directory);

// Who may read a new sibling: what the original shows, taken when it is made.
struct Access {
    mode_t mode = 0600;
    bool setOwner = false;  // else the running user's, as made
    uid_t owner = 0;
    gid_t group = 0;
    std::string list;  // the access list's attribute, empty for none
};

// A sibling being made: an unnamed file in the directory, named when whole;
// where the system has none, a named temporary linked by its descriptor.
class PosixNewFile final : public NewFile {
public:
    PosixNewFile(Directory directory, std::string name, std::string path, Fd fd, std::string temporary,
                 Access access)
        : directory_(std::move(directory)), name_(std::move(name)), path_(std::move(path)), fd_(std::move(fd)),
          temporary_(std::move(temporary)), access_(std::move(access)) {}
    ~PosixNewFile() override;

    std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
        if (const int err = writeAll(fd_.get(), bytes, static_cast<off_t>(offset)); err != 0)
            return fail(FileOp::write, err, path_);
        return {};
    }
    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
        auto got = readInto(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
        if (!got) return fail(FileOp::read, got.error(), path_);
        return *got;
    }
    std::expected<void, FileError> copy(File& from, std::uint64_t offset, std::uint64_t length) override;
    std::expected<std::pair<FileId, Stamp>, FileError> publish() override;
    void remove() noexcept override;

private:
    // Whether `name` in the directory is this very file.
    bool named(const std::string& name) const;

    Directory directory_;
    std::string name_;
    std::string path_;
    Fd fd_;
    std::string temporary_;  // where it is named, if it is
    Access access_;
    bool published_ = false;
};

class PosixFile final : public File {
public:
    PosixFile(std::string path, Directory directory, std::string name, Directory fileDirectory,
              std::string fileName, Fd fd, const Status& status, bool apart)
        : path_(std::move(path)), directory_(std::move(directory)), name_(std::move(name)),
          fileDirectory_(std::move(fileDirectory)), fileName_(std::move(fileName)), fd_(std::move(fd)),
          status_(status), apart_(apart) {}

    const std::string& path() const override { return path_; }
    const std::string& name() const override { return name_; }
    FileId directoryId() const override { return identityOf(directory_); }
    FileId id() const override { return status_.id; }
    Stamp stamp() const override { return status_.stamp; }
    std::expected<Stamp, FileError> stampNow() override {
        auto now = statusOf(fd_.get());
        if (!now) return fail(FileOp::read, now.error(), path_);
        return now->stamp;
    }
    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
        auto got = readInto(fd_.get(), into.data(), into.size(), static_cast<off_t>(offset));
        if (!got) return fail(FileOp::read, got.error(), path_);
        return *got;
    }
    std::uint64_t firstHole() override {
        const off_t hole = ::lseek(fd_.get(), 0, SEEK_HOLE);
        return hole >= 0 ? static_cast<std::uint64_t>(hole) : status_.stamp.size;
    }

    Existence existsBeside(std::string_view sibling) override {
        struct stat st;
        if (::fstatat(dir(), std::string(sibling).c_str(), &st, 0) == 0) return Existence::exists;
        return existenceOf(errno);
    }
    std::expected<std::unique_ptr<NewFile>, FileError> createBeside(std::string_view sibling, Readers readers) override;
    std::expected<std::optional<Sibling>, FileError> openBeside(std::string_view sibling) override;
    void removeBeside(std::string_view sibling) noexcept override {
        ::unlinkat(dir(), std::string(sibling).c_str(), 0);
    }

    std::expected<void, FileError> openForWriting() override {
        const int fd = openAt(fileDirectory_->get(), fileName_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            // Gone, a link now, or a FIFO with no reader: not the file that was read.
            if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return fail(FileOp::open, Cause::replaced, path_);
            return fail(FileOp::open, errno, path_);
        }
        Fd h(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) return fail(FileOp::open, errno, path_);
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != status_.id.index ||
            makeDevice(st.st_dev) != status_.id.volume)
            return fail(FileOp::open, Cause::replaced, path_);
        writing_ = std::move(h);
        return {};
    }
    std::expected<bool, FileError> reserve(std::uint64_t length) override {
        int r;
        do r = ::fallocate(writing_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
        while (r != 0 && errno == EINTR);
        if (r == 0) return true;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
        return fail(FileOp::write, errno, path_);
    }
    std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
        if (const int err = writeAll(writing_.get(), bytes, static_cast<off_t>(offset)); err != 0)
            return fail(FileOp::write, err, path_);
        return {};
    }
    std::expected<void, FileError> setLength(std::uint64_t length) override {
        while (::ftruncate(writing_.get(), static_cast<off_t>(length)) != 0)
            if (errno != EINTR) return fail(FileOp::write, errno, path_);
        return {};
    }
    std::expected<void, FileError> closeWriting() override {
        if (const int err = writing_.close(); err != 0) return fail(FileOp::close, err, path_);
        return {};
    }

    int fd() const { return fd_.get(); }
    int dir() const { return directory_->get(); }
    const Status& status() const { return status_; }
    // Reached through a link into another directory, whose protection does not reach its siblings.
    bool apart() const { return apart_; }
    std::string siblingPath(std::string_view sibling) const {
        return platform::siblingPath(path_, name_, sibling);
    }
    // The same number statusOf gives for a device.
    static std::uint64_t makeDevice(dev_t dev) {
        return (std::uint64_t{major(dev)} << 32) | minor(dev);
    }

private:
    std::string path_;
    Directory directory_;  // holds the listed entry: siblings go here
    std::string name_;
    Directory fileDirectory_;  // holds the file itself (unless the entry is a link, the same)
    std::string fileName_;
    Fd fd_;
    Status status_;
    bool apart_;
    Fd writing_;
};

// A directory's identity, asked of the system once for the files of one directory.
FileId identityOf(const Directory& directory) {
    static Directory last;
    static FileId id;
    if (directory != last) {
        struct stat st;
        id = ::fstat(directory->get(), &st) == 0
                 ? FileId{PosixFile::makeDevice(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0}
                 : FileId{};
        last = directory;
    }
    return id;
}

bool PosixNewFile::named(const std::string& name) const {
    struct stat mine, there;
    return ::fstat(fd_.get(), &mine) == 0 &&
           ::fstatat(directory_->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_ino == there.st_ino && mine.st_dev == there.st_dev;
}

void PosixNewFile::remove() noexcept {
    if (published_ && named(name_)) ::unlinkat(directory_->get(), name_.c_str(), 0);
    published_ = false;
}

PosixNewFile::~PosixNewFile() {
    if (!published_ && !temporary_.empty()) ::unlinkat(directory_->get(), temporary_.c_str(), 0);
}

std::expected<void, FileError> PosixNewFile::copy(File& from, std::uint64_t offset, std::uint64_t length) {
    const int in = static_cast<PosixFile&>(from).fd();
    off_t inAt = 0, outAt = static_cast<off_t>(offset);
    std::uint64_t left = length;
    // The system's copy, page cache to page cache, without a pass through our memory.
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in, &inAt, fd_.get(), &outAt, left, 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return fail(FileOp::read, Cause::cutShort, from.path());
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            return fail(FileOp::write, errno, path_);
        break;  // by hand from where it stopped
    }
    if (left == 0) return {};
    std::string buffer;
    try {
        buffer.resize(static_cast<size_t>(std::min<std::uint64_t>(left, copyBytes)));
    } catch (const std::bad_alloc&) {
        return fail(FileOp::write, ENOMEM, path_);
    }
    while (left > 0) {
        const auto want = static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto got = readInto(in, buffer.data(), want, inAt);
        if (!got) return fail(FileOp::read, got.error(), from.path());
        if (*got < want) return fail(FileOp::read, Cause::cutShort, from.path());
        if (const int err = writeAll(fd_.get(), std::string_view(buffer.data(), want), outAt); err != 0)
            return fail(FileOp::write, err, path_);
        inAt += static_cast<off_t>(want);
        outAt += static_cast<off_t>(want);
        left -= want;
    }
    return {};
}

// What a new sibling may show: the original's permission bits, its access
// list, and its owner and group where we may set them (as root). One reached
// through a link from another directory is its owner's alone: that
// directory's protection does not reach the sibling.
Access accessOf(const PosixFile& original) {
    Access a;
    struct stat st;
    if (::fstat(original.fd(), &st) != 0) return a;  // private, then
    a.setOwner = effectiveUser() == 0, a.owner = st.st_uid, a.group = st.st_gid;
    a.mode = original.apart() ? st.st_mode & 0700 : st.st_mode & 0777;
    if (original.apart()) return a;
    char list[4096];
    const ssize_t n = ::fgetxattr(original.fd(), accessListName, list, sizeof list);
    if (n > 0) a.list.assign(list, static_cast<size_t>(n));
    // One too long to take is not copied: the file is then its owner's alone.
    if (n < 0 && errno == ERANGE) a.mode &= 0700;
    return a;
}

// 0 or the errno.
int setAccess(int fd, const Access& a) {
    if (a.setOwner && ::fchown(fd, a.owner, a.group) != 0) return errno;
    if (::fchmod(fd, a.mode) != 0) return errno;
    if (!a.list.empty() && ::fsetxattr(fd, accessListName, a.list.data(), a.list.size(), 0) != 0 && errno != ENOTSUP)
        return errno;
    return 0;
}

std::expected<std::pair<FileId, Stamp>, FileError> PosixNewFile::publish() {
    if (const int err = setAccess(fd_.get(), access_); err != 0) return fail(FileOp::write, err, path_);
    const int dir = directory_->get();
    // By the descriptor, never by a name another user could swap.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    int linked = ::linkat(AT_FDCWD, self, dir, name_.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, naming a descriptor needs the right to do so (root has it).
    if (linked != 0 && errno == ENOENT) linked = ::linkat(fd_.get(), "", dir, name_.c_str(), AT_EMPTY_PATH);
    if (linked != 0) return fail(FileOp::open, errno, path_);
    // The temporary name goes only while it is still ours.
    if (!temporary_.empty() && named(temporary_)) ::unlinkat(dir, temporary_.c_str(), 0);
    published_ = true;
    auto status = statusOf(fd_.get());
    if (!status) return fail(FileOp::write, status.error(), path_);
    return std::pair{status->id, status->stamp};
}

std::expected<std::unique_ptr<NewFile>, FileError> PosixFile::createBeside(std::string_view siblingView,
                                                                          Readers readers) {
    const std::string sibling(siblingView);
    const std::string path = siblingPath(sibling);
    // Unnamed until whole, and private until its access is the original's.
    int fd = openAt(dir(), ".", O_TMPFILE | O_RDWR, 0600);
    std::string temporary;
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return fail(FileOp::open, errno, path);
        if (name_.size() + temporarySuffix.size() <= 255) temporary = name_;
        temporary.append(temporarySuffix);
        fd = openAt(dir(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) {
            // A killed run's leftover, if it is ours, goes once.
            struct stat st;
            if (::fstatat(dir(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == effectiveUser() && ::unlinkat(dir(), temporary.c_str(), 0) == 0)
                fd = openAt(dir(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            else
                errno = EBUSY;
        }
        if (fd < 0) return fail(FileOp::open, errno == EEXIST ? EBUSY : errno, path);
    }
    Fd h(fd);
    lock(fd);
    return std::make_unique<PosixNewFile>(directory_, sibling, path, std::move(h), std::move(temporary),
                                          readers == Readers::likeFile ? accessOf(*this) : Access{});
}

std::expected<std::optional<File::Sibling>, FileError> PosixFile::openBeside(std::string_view siblingView) {
    const std::string sibling(siblingView);
    const std::string path = siblingPath(sibling);
    const int fd = openAt(dir(), sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Sibling>();
        if (errno == ELOOP) return fail(FileOp::open, Cause::notRegular, path);
        return fail(FileOp::open, errno, path);
    }
    Fd h(fd);
    auto status = statusOf(fd);
    if (!status) return fail(FileOp::open, status.error(), path);
    if (!S_ISREG(status->mode)) return fail(FileOp::open, Cause::notRegular, path);
    if (!lock(fd)) return fail(FileOp::open, Cause::inUse, path);
    const bool trusted = status->links == 1 && (status->owner == effectiveUser() || status->owner == status_.owner);
    auto file = std::make_unique<PosixFile>(path, directory_, sibling, directory_, sibling, std::move(h), *status,
                                            false);
    return std::optional<Sibling>(Sibling{std::move(file), trusted});
}

class PosixDisk final : public Disk {
public:
    std::optional<Listing> list(const std::string& dir) override { return listDirectory(dir); }
    std::optional<Kind> kind(const std::string& path, bool followLast) override {
        return kindOfPath(path, followLast);
    }
    Existence exists(const std::string& path) override { return existenceOfPath(path); }
    std::expected<std::unique_ptr<File>, FileError> open(const std::string& path) override;
};

// Where a link leads: the directory and name of its target, reached the same way.
std::expected<std::pair<Directory, std::string>, int> follow(const Directory& dir, const std::string& name, int& hops,
                                                             const struct stat& link) {
    if (++hops > linkHops) return std::unexpected(ELOOP);
    if (!linkRuleAllows(dir->get(), name.c_str(), link)) return std::unexpected(refusedLink);
    auto target = linkText(dir->get(), name.c_str());
    if (!target) return std::unexpected(target.error());
    auto [targetDir, targetName] = splitLast(*target);
    if (targetName.empty()) return std::unexpected(EISDIR);
    Directory from = dir;
    if (target->starts_with('/')) {
        const int root = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (root < 0) return std::unexpected(errno);
        from = std::make_shared<const Fd>(root);
    }
    auto reached = reachFrom(std::move(from), targetDir == "/" ? std::string_view{} : targetDir, hops);
    if (!reached) return std::unexpected(reached.error());
    return std::pair{std::move(*reached), std::move(targetName)};
}

std::expected<std::unique_ptr<File>, FileError> PosixDisk::open(const std::string& path) {
    auto [dirPath, name] = splitLast(path);
    if (name.empty() || name == "." || name == "..") return fail(FileOp::read, EISDIR, path);
    auto directory = reachDirectory(dirPath.empty() ? std::string(".") : dirPath);
    if (!directory) return fail(FileOp::open, directory.error(), path);

    Directory at = *directory;
    std::string atName = name;
    bool throughLink = false;
    // The kind first, from the entry itself: a device is never opened, and a
    // link only followed where its owner could have reached the target.
    for (int hops = 0;;) {
        struct stat st;
        if (::fstatat(at->get(), atName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(FileOp::open, errno, path);
        if (S_ISLNK(st.st_mode)) {
            auto target = follow(at, atName, hops, st);
            if (!target) return fail(target.error() == EISDIR ? FileOp::read : FileOp::open, target.error(), path);
            at = std::move(target->first);
            atName = std::move(target->second);
            throughLink = true;
            continue;
        }
        // A directory fails at the read with the system's own text, as reading one would.
        if (S_ISDIR(st.st_mode)) return fail(FileOp::read, EISDIR, path);
        if (!S_ISREG(st.st_mode)) return fail(FileOp::read, Cause::notRegular, path);
        // Non-blocking and never following: should the entry become a FIFO or
        // a link in the meantime, the open neither hangs nor goes elsewhere.
        const int fd = openAt(at->get(), atName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return fail(FileOp::open, errno == ELOOP ? ENOENT : errno, path);
        Fd h(fd);
        auto status = statusOf(fd);
        if (!status) return fail(FileOp::read, status.error(), path);
        if (!S_ISREG(status->mode) || status->id.index != static_cast<std::uint64_t>(st.st_ino) ||
            status->id.volume != PosixFile::makeDevice(st.st_dev))
            return fail(FileOp::open, Cause::replaced, path);
        bool apart = false;
        if (throughLink) {
            struct stat here, there;
            apart = ::fstat((*directory)->get(), &here) != 0 || ::fstat(at->get(), &there) != 0 ||
                    here.st_dev != there.st_dev || here.st_ino != there.st_ino;
        }
        return std::make_unique<PosixFile>(path, *directory, name, at, atName, std::move(h), *status, apart);
    }
}

}  // namespace

}  // namespace kodrena::platform::posix

namespace kodrena::platform {

Disk& systemDisk() {
    static posix::PosixDisk disk;
    return disk;
}

}  // namespace kodrena::platform
