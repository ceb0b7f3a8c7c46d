#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

Presence presenceOf(int err) {
    if (err == ENOENT || err == ENOTDIR) return Presence::missing;
    // Longer numbers make longer names: none of them can exist either.
    if (err == ENAMETOOLONG) return Presence::badName;
    return Presence::failed;
}

int openFile(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Closes the descriptor; 0 or the errno of a failed close. On Linux the
// descriptor is gone even after EINTR, so that is no failure.
int closeFile(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads into p[0, n) until it is full or the file ends; the count read, and
// errno in err when a read failed.
size_t readInto(int fd, char* p, size_t n, int& err) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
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

// Writes the parts one after the other from the offset; 0 or the errno.
// `touched` tells whether any byte of the file was changed.
int writeAt(int fd, std::span<const std::string_view> parts, off_t offset, bool& touched) {
    for (std::string_view part : parts) {
        while (!part.empty()) {
            const ssize_t n = ::pwrite(fd, part.data(), part.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            // A regular file that takes nothing has no room left.
            if (n == 0) return ENOSPC;
            touched = true;
            part.remove_prefix(static_cast<size_t>(n));
            offset += n;
        }
    }
    return 0;
}

int truncateTo(int fd, off_t length) {
    for (;;) {
        if (::ftruncate(fd, length) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// --- mapped reading --------------------------------------------------------
//
// A large file is mapped instead of copied: the copy would cost a fresh page
// of memory for every page of the file, more than reading it. A mapping has
// one hazard: when another program cuts the file short, touching a page past
// its new end raises SIGBUS. The handler below puts a page of zeros there,
// notes it, and lets the reading go on; the run then reports the file as not
// read. One mapping at a time is guarded (the run holds one file at a time);
// a read while it is held copies instead.

// Files below this are read with one copy: the map costs more calls than it saves.
constexpr std::uintmax_t mapFrom = std::uintmax_t{1} << 20;

std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<bool> guardHit{false};
std::atomic<bool> guardTaken{false};
std::uintptr_t pageSize = 4096;
struct sigaction previousBusAction;

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (at >= guardedBegin.load() && at < guardedEnd.load()) {
        void* page = reinterpret_cast<void*>(at & ~(pageSize - 1));
        if (::mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            guardHit.store(true);
            return;
        }
    }
    // Not ours: whoever handled it before, or the default action.
    if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
        previousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN &&
        previousBusAction.sa_handler != nullptr) {
        previousBusAction.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);  // the instruction faults again, and the process ends as it would have
}

bool installBusHandler() {
    static const bool installed = [] {
        if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) pageSize = static_cast<std::uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
    }();
    return installed;
}

void releaseMapping(const char* data, std::size_t size) noexcept {
    ::munmap(const_cast<char*>(data), size);
    guardedBegin.store(0);
    guardedEnd.store(0);
    guardTaken.store(false);
}

bool mappingIntact() noexcept { return !guardHit.load(); }

// The file mapped whole, or nullopt when it is better copied or cannot be mapped.
std::optional<Content> mapFile(int fd, std::uintmax_t size) {
    if (size < mapFrom || size > SIZE_MAX || !installBusHandler()) return std::nullopt;
    bool expected = false;
    if (!guardTaken.compare_exchange_strong(expected, true)) return std::nullopt;
    const auto n = static_cast<std::size_t>(size);
    // Populated at once: a fault per page would cost more than the read it replaces.
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
        guardTaken.store(false);
        return std::nullopt;
    }
    guardHit.store(false);
    guardedBegin.store(reinterpret_cast<std::uintptr_t>(p));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(p) + n);
    return Content(Content::Mapping{static_cast<const char*>(p), n, releaseMapping, mappingIntact});
}

}  // namespace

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
        bool directory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not give the kind; ask for the entry itself,
            // so a link still does not count as a directory.
            struct stat st;
            directory =
                ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), directory});
    }
    ::closedir(d);
    return entries;
}

std::expected<Content, Failure> readFile(const std::string& path) {
    // Non-blocking, so that a FIFO in a listing cannot hang the open.
    Descriptor fd(openFile(path, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(failure(FileOp::open, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(FileOp::read, errno));
    // Devices and pipes have no whole content (a reading would not end);
    // a directory fails at the read with the system's own text.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(Failure{FileOp::read, Cause::notRegular, {}});
    // A file that changes while it is read is taken at the size it had; one
    // that reports 0 may have content all the same (/proc), and is read to
    // its end.
    const auto size = static_cast<std::uintmax_t>(st.st_size > 0 ? st.st_size : 0);
    if (S_ISREG(st.st_mode)) {
        if (auto mapped = mapFile(fd.get(), size)) return std::move(*mapped);
    }
    try {
        std::string data;
        if (size > data.max_size()) return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
        int err = 0;
        data.resize_and_overwrite(static_cast<size_t>(size),
                                  [&](char* p, size_t n) { return readInto(fd.get(), p, n, err); });
        if (err != 0) return std::unexpected(failure(FileOp::read, err));
        if (size == 0) {
            // No size given (as for /proc files): read on until the real end.
            char chunk[65536];
            for (;;) {
                const size_t got = readInto(fd.get(), chunk, sizeof chunk, err);
                if (err != 0) return std::unexpected(failure(FileOp::read, err));
                if (got == 0) break;
                data.append(chunk, got);
            }
        }
        return Content(std::move(data));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
    } catch (const std::length_error&) {
        return std::unexpected(Failure{FileOp::read, Cause::tooLarge, {}});
    }
}

std::expected<void, Failure> createFile(const std::string& path, std::span<const std::string_view> parts,
                                        unsigned permissions) {
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(permissions & 07777));
    if (fd < 0) return std::unexpected(failure(FileOp::open, errno));
    bool touched = false;
    if (const int err = writeAt(fd, parts, 0, touched); err != 0) {
        ::close(fd);
        // A cut-off copy must not stay behind looking like a good one.
        ::unlink(path.c_str());
        return std::unexpected(failure(FileOp::write, err));
    }
    if (const int err = closeFile(fd); err != 0) {
        ::unlink(path.c_str());
        return std::unexpected(failure(FileOp::close, err));
    }
    return {};
}

std::expected<void, Failure> rewriteFile(const std::string& path, const NewContent& content,
                                         std::string_view original, unsigned permissions) {
    // Open in place, never cut: the file keeps its inode, links, owner and
    // mode, and keeps its bytes until the new ones are sure to fit.
    bool created = false;
    int raw = openFile(path, O_WRONLY | O_NONBLOCK);
    if (raw < 0 && errno == ENOENT) {
        raw = openFile(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(permissions & 07777));
        if (raw >= 0)
            created = true;
        else if (errno == EEXIST)
            raw = openFile(path, O_WRONLY | O_NONBLOCK);
    }
    if (raw < 0) return std::unexpected(failure(FileOp::open, errno));
    Descriptor fd(raw);
    auto fail = [&](FileOp op, int err) {
        ::close(fd.release());
        if (created) ::unlink(path.c_str());
        return std::unexpected(failure(op, err));
    };
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(FileOp::open, errno);
    if (!S_ISREG(st.st_mode)) {
        ::close(fd.release());
        return std::unexpected(Failure{FileOp::open, Cause::notRegular, {}});
    }
    const off_t oldSize = st.st_size;
    const std::uint64_t total = sizeOf(content);
    const auto newSize = static_cast<off_t>(total);

    bool reserved = false;
    if (newSize > 0) {
        int err;
        do err = ::posix_fallocate(fd.get(), 0, newSize);
        while (err == EINTR);
        reserved = err == 0;
        // Without support for reserving, writing goes on unprotected; the
        // original bytes are put back if it fails. Where the file system
        // cannot reserve, glibc falls back to reading and writing single bytes,
        // and the read fails with EBADF on this write-only descriptor before
        // anything is written: that too means "cannot reserve".
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL && err != ENOSYS && err != EBADF) {
            if (::fstat(fd.get(), &st) == 0 && st.st_size != oldSize) truncateTo(fd.get(), oldSize);
            return fail(FileOp::write, err);
        }
    }

    // Written from the file's own pages, the new content goes in from the
    // end backwards and the original is gone as it goes. That is safe once the
    // room is reserved; without a reservation a full disk could strike part
    // way, so the original is copied first to be put back.
    NewContent from = content;
    std::string copy;
    if (content.bodyIsFile && !reserved) {
        try {
            copy.assign(original);
        } catch (const std::bad_alloc&) {
            return fail(FileOp::write, ENOMEM);
        }
        from.body = std::string_view(copy).substr(0, content.body.size());
        from.bodyIsFile = false;
        original = copy;
    }
    const bool restorable = !from.bodyIsFile;

    bool touched = false;
    int err;
    try {
        err = putPieces(from, total, from.bodyIsFile, [&](std::uint64_t at, std::string_view piece) {
            const std::string_view one[] = {piece};
            return writeAt(fd.get(), one, static_cast<off_t>(at), touched);
        });
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    // Cut only when the new content is the shorter: the reservation and the
    // writes have already made the file exactly as long otherwise.
    if (err == 0 && newSize < oldSize) {
        touched = true;
        err = truncateTo(fd.get(), newSize);
    }
    if (err != 0) {
        if (!created) {
            if (!touched) {
                // Only the reservation may have lengthened it.
                truncateTo(fd.get(), oldSize);
            } else if (restorable) {
                const std::string_view back[] = {original};
                bool ignored = false;
                writeAt(fd.get(), back, 0, ignored);
                truncateTo(fd.get(), static_cast<off_t>(original.size()));
            }
        }
        return fail(FileOp::write, err);
    }
    if (const int closeErr = closeFile(fd.release()); closeErr != 0) {
        if (created) ::unlink(path.c_str());
        return std::unexpected(failure(FileOp::close, closeErr));
    }
    return {};
}

}  // namespace kodrena::platform
