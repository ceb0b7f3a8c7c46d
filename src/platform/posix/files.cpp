// Opened files, their siblings and the system's Disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Where a new file is filled when the system has no unnamed files: after the
// listed entry's name, so that a killed run's leftover is met again by the
// next backup of the same file.
constexpr std::string_view temporarySuffix = ".~kodrena-tmp~";

FileId identityOf(const Directory& directory);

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
        // The end of the file counts as a hole: one that is only where the
        // file now ends (another program cut it) is none.
        struct stat st;
        if (hole < 0 || ::fstat(fd_.get(), &st) != 0 || hole >= st.st_size) return status_.stamp.size;
        return static_cast<std::uint64_t>(hole);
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

std::expected<std::unique_ptr<NewFile>, FileError> PosixFile::createBeside(std::string_view siblingView,
                                                                          Readers readers) {
    const std::string sibling(siblingView);
    const std::string path = siblingPath(sibling);
    Access access = readers == Readers::likeFile ? accessOf(status_, fd_.get(), apart_) : Access{};
    // Unnamed until whole, so made with the bits it is to have: nobody can
    // open it before it is named.
    int fd = openAt(dir(), ".", O_TMPFILE | O_RDWR, access.mode);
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
    // A record is another run's to leave alone while we hold it.
    if (readers == Readers::onlyUs) lock(fd);
    return makeNewFile(directory_, sibling, path, std::move(h), std::move(temporary), std::move(access));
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

int descriptorOf(File& file) { return static_cast<PosixFile&>(file).fd(); }

}  // namespace kodrena::platform::posix

namespace kodrena::platform {

Disk& systemDisk() {
    static posix::PosixDisk disk;
    return disk;
}

}  // namespace kodrena::platform
