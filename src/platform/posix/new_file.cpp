// New siblings: made unnamed, filled, and named once whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/posix/posix.h"

namespace kodrena::platform::posix {

namespace {

// A copy by hand, where the system cannot copy, goes through this much at a time.
constexpr std::size_t copyBytes = std::size_t{1} << 20;
// The access list, kept by the system as an extended attribute.
constexpr const char* accessListName = "system.posix_acl_access";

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

}  // namespace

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
    const int in = descriptorOf(from);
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
Access accessOf(const Status& st, int original, bool apart) {
    Access a;
    a.owner = st.owner, a.group = st.group;
    // Root gives a file away where it is not root's own already.
    static const gid_t ourGroup = ::getegid();
    a.setOwner = effectiveUser() == 0 && (st.owner != 0 || st.group != ourGroup);
    a.mode = apart ? st.mode & 0700 : st.mode & 0777;
    if (apart) return a;
    char list[4096];
    const ssize_t n = ::fgetxattr(original, accessListName, list, sizeof list);
    if (n > 0) a.list.assign(list, static_cast<size_t>(n));
    // One too long to take is not copied: the file is then its owner's alone.
    if (n < 0 && errno == ERANGE) a.mode &= 0700;
    return a;
}

mode_t creationMask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

// Sets what is not so already on a file made with `made`; 0 or the errno.
int setAccess(int fd, const Access& a, mode_t made) {
    if (a.setOwner) {
        if (::fchown(fd, a.owner, a.group) != 0) return errno;
        made = ~a.mode;  // a change of owner may clear bits: set them again
    }
    if (made != a.mode && ::fchmod(fd, a.mode) != 0) return errno;
    if (!a.list.empty() && ::fsetxattr(fd, accessListName, a.list.data(), a.list.size(), 0) != 0 && errno != ENOTSUP)
        return errno;
    return 0;
}

std::expected<std::pair<FileId, Stamp>, FileError> PosixNewFile::publish() {
    // An unnamed file was made with the bits it is to have, a named temporary private.
    const mode_t made = (temporary_.empty() ? access_.mode : 0600) & ~creationMask();
    if (const int err = setAccess(fd_.get(), access_, made); err != 0) return fail(FileOp::write, err, path_);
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

std::unique_ptr<NewFile> makeNewFile(Directory directory, std::string name, std::string path, Fd fd,
                                     std::string temporary, Access access) {
    return std::make_unique<PosixNewFile>(std::move(directory), std::move(name), std::move(path), std::move(fd),
                                          std::move(temporary), std::move(access));
}

}  // namespace kodrena::platform::posix
