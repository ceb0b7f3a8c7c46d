// POSIX only: files that are no plain files, access lists and owners,
// locks, other descriptors changing a file, writes that the system refuses
// part way (made cheaply with a file-size limit), and a second user.
#if !KODRENA_WINDOWS
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "encoding/cp1250.h"
#include "output/backup.h"
#include "output/look.h"
#include "output/rewrite.h"
#include "real_disk.h"

namespace kodrena::output {
namespace {

namespace stdfs = std::filesystem;
using platform::Cause;
using testing::convertPath;
using testing::describe;
using testing::fromUtf8;
using testing::HookedDisk;
using testing::openPath;

const std::string bom(encoding::utf8BOM);
constexpr const char* accessListName = "system.posix_acl_access";

// Limits the size of files this process may write, for a scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

// Bytes of address space this process uses now (VmSize).
std::optional<rlim_t> addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) << 10;
    return std::nullopt;
}

std::string ansiText(std::size_t n) {
    std::string text;
    while (text.size() < n) text += "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p \x84\x94\r\n";
    text.resize(n);
    return text;
}

// The user `nobody`, for what a second user does; nullopt when this one may
// not act as another.
struct User {
    uid_t uid;
    gid_t gid;
};
std::optional<User> nobody() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return User{pw->pw_uid, pw->pw_gid};
}

// An access list that keeps `nobody` out, as setfacl -m u:nobody:--- makes it.
std::string accessList(uid_t user) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, ~0u},   // the owner: rw
        {0x02, 0, user},  // the user: nothing
        {0x04, 4, ~0u},   // the group: r
        {0x10, 4, ~0u},   // the mask: r
        {0x20, 4, ~0u},   // others: r
    };
    std::string list(4, '\0');
    list[0] = 2;  // the layout's version
    for (const Entry& e : entries) list.append(reinterpret_cast<const char*>(&e), sizeof e);
    return list;
}
std::optional<std::string> accessListOf(const std::string& path) {
    char list[4096];
    const ssize_t n = ::getxattr(path.c_str(), accessListName, list, sizeof list);
    if (n < 0) return std::nullopt;
    return std::string(list, static_cast<std::size_t>(n));
}

class PosixFileTest : public testing::RealDisk {
protected:
    static std::unique_ptr<platform::File> opened(const std::string& path) {
        auto file = openPath(path);
        EXPECT_TRUE(file) << path << ": " << describe(file.error());
        return file ? std::move(*file) : nullptr;
    }
    static struct stat statusOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : stdfs::directory_iterator(fromUtf8(dir())))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }
};

// A write the system refuses part way leaves the file as it was: the room is
// reserved first, and what was written goes back. Where even that cannot be
// written, the record stays and the next run completes the conversion.
TEST_F(PosixFileTest, ARewriteTheSystemRefusesPartWayLeavesTheFileAsItWas) {
    const rlim_t limit = 8192;
    const struct {
        const char* name;
        std::string old;
        bool backup;
        bool recordStays;
    } cases[] = {
        // The record's copy of the original is past the limit itself.
        {"the record cannot be made", std::string(6000, '\xE9'), false, false},
        // Its new form is past the limit: the first bytes go in before the
        // write fails, and go back.
        {"the new content past the limit", std::string(3000, '\x84'), true, false},
        // Past the limit already: what was written goes back, what lies
        // beyond is unchanged, yet the original could not be written whole.
        {"the file already past the limit", std::string(10000, 'o') + "\xE9", true, true},
        {"the first of many buffers fails", ansiText(3 * bufferBytes), true, true},
    };
    for (const auto& c : cases) {
        for (const auto& name : names()) stdfs::remove(fromUtf8(at(name)));
        const std::string path = at("notes.txt");
        put(path, c.old);
        auto file = opened(path);
        ASSERT_TRUE(file) << c.name;
        const auto seen = look(*file);
        ASSERT_TRUE(seen) << c.name;
        std::optional<Backup> backup;
        if (c.backup) backup = writeBackup(*file, *seen).value();
        std::expected<void, platform::FileError> r;
        {
            Journal journal;
            FileSizeLimit fileSize(limit);
            ASSERT_TRUE(fileSize.ok());
            r = rewrite(journal, *file, *seen, Conversion{bom, true}, backup);
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(describe(r.error()), "write " + path + ": " + std::strerror(EFBIG)) << c.name;
        EXPECT_TRUE(bytes(path) == c.old) << c.name;
        const bool recorded = there(at(".~kodrena~")) || there(path + ".~kodrena~");
        EXPECT_EQ(recorded, c.recordStays) << c.name;
        file.reset();
        EXPECT_EQ(convertPath(path), c.recordStays ? "resumed" : "done") << c.name;
        EXPECT_TRUE(bytes(path) == encoding::decodeCP1250(c.old, bom)) << c.name;
    }
}

TEST_F(PosixFileTest, AFailedBackupLeavesNoCopy) {
    for (const std::size_t size : {std::size_t{4096}, 2 * bufferBytes}) {
        const std::string path = at("notes.txt");
        const std::string content(size, 'c');
        put(path, content);
        auto file = opened(path);
        ASSERT_TRUE(file);
        const auto seen = look(*file);
        ASSERT_TRUE(seen);
        std::expected<Backup, platform::FileError> r;
        {
            FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.ok());
            r = writeBackup(*file, *seen);
        }
        ASSERT_FALSE(r) << size;
        EXPECT_EQ(describe(r.error()), "write " + path + ".~1~: " + std::strerror(EFBIG)) << size;
        EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"}) << size << ": not even a temporary";
        EXPECT_TRUE(bytes(path) == content) << size;
    }
}

// A file far larger than the memory the process may have is looked at,
// backed up and rewritten a buffer at a time. The address-space limit makes
// a larger allocation fail whatever the system's overcommit policy; the
// sanitizers need the address space for themselves.
TEST_F(PosixFileTest, AFileLargerThanMemoryIsConvertedAPieceAtATime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    const std::string path = at("huge.txt");
    const std::string block = ansiText(bufferBytes);
    {
        // Written out: a hole would tell at once that it is no text.
        std::ofstream out(fromUtf8(path), std::ios::binary);
        for (int i = 0; i < 48; ++i) out << block;
    }
    const auto inUse = addressSpaceInUse();
    if (!inUse) GTEST_SKIP() << "no /proc/self/status";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = *inUse + (rlim_t{24} << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    const std::string result = convertPath(path);
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(result, "done");
    const std::string converted = encoding::decodeCP1250(block);
    std::ifstream in(fromUtf8(path), std::ios::binary);
    std::string part(bom.size(), '\0');
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    EXPECT_EQ(part, bom);
    part.resize(converted.size());
    for (int i = 0; i < 48; ++i) {
        in.read(part.data(), static_cast<std::streamsize>(part.size()));
        ASSERT_TRUE(part == converted) << "block " << i;
    }
    EXPECT_EQ(stdfs::file_size(fromUtf8(path + ".~1~")), 48 * block.size());
}

// A sparse file of any size is known binary from its holes, without reading it.
TEST_F(PosixFileTest, ASparseFileIsKnownBinaryUnread) {
    const std::string path = at("sparse");
    put(path, "text at the start");
    std::error_code ec;
    stdfs::resize_file(fromUtf8(path), std::uintmax_t{100} << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    auto file = opened(path);
    ASSERT_TRUE(file);
    const auto started = std::chrono::steady_clock::now();
    const auto seen = look(*file);
    ASSERT_TRUE(seen) << describe(seen.error());
    EXPECT_TRUE(seen->binary);
    EXPECT_FALSE(seen->held);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "100 GiB were read";
}

// Never opened, so nothing hangs waiting for a writer or reads without end;
// the same through a link.
TEST_F(PosixFileTest, PipesDevicesAndSocketsAreNeverOpened) {
    const std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    const std::string socketPath = at("socket");
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    stdfs::create_symlink(fromUtf8(fifo), fromUtf8(at("link-to-fifo")));
    std::vector<std::string> paths = {fifo, at("link-to-fifo"), "/dev/zero", "/dev/null"};
    if (bound) paths.push_back(socketPath);
    for (const std::string& path : paths) {
        const auto r = openPath(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(describe(r.error()), "read " + path + ": not a regular file");
    }
    ::close(s);
}

// The backup shows nobody more than the original does: its mode, its access
// list, and (for root) its owner and group. One of a file reached through a
// link from another directory, whose protection does not reach the link's,
// is its owner's alone.
TEST_F(PosixFileTest, ABackupIsReadableByNoOneWhoCannotReadTheFile) {
    const auto user = nobody();
    const std::string list = accessList(user ? user->uid : 65534);
    stdfs::create_directories(fromUtf8(at("files")));
    stdfs::create_directories(fromUtf8(at("elsewhere")));
    const struct {
        const char* name;
        std::string listed;    // what is opened
        std::string original;  // the file it leads to
        mode_t mode;
        bool withList;
        mode_t backupMode;
        bool backupList;
    } cases[] = {
        {"a plain file", "files/plain.txt", "files/plain.txt", 0640, false, 0640, false},
        {"open to everyone", "files/open.txt", "files/open.txt", 0666, false, 0666, false},
        {"with an access list", "files/listed.txt", "files/listed.txt", 0644, true, 0644, true},
        {"through a link beside it", "files/link.txt", "files/target.txt", 0644, true, 0644, true},
        {"through a link from another directory", "elsewhere/link.txt", "files/far.txt", 0644, true, 0600,
         false},
    };
    for (const auto& c : cases) {
        put(at(c.original), "\xE9");
        ASSERT_EQ(::chmod(at(c.original).c_str(), c.mode), 0);
        if (c.withList &&
            ::setxattr(at(c.original).c_str(), accessListName, list.data(), list.size(), 0) != 0)
            GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
        if (user) {
            ASSERT_EQ(::chown(at(c.original).c_str(), user->uid, user->gid), 0);
        }
        if (c.listed != c.original) {
            const std::string target = c.listed.starts_with("files/")
                                           ? stdfs::path(c.original).filename().string()
                                           : "../" + c.original;
            stdfs::create_symlink(target, fromUtf8(at(c.listed)));
        }
        const auto listBefore = accessListOf(at(c.original));
        EXPECT_EQ(convertPath(at(c.listed)), "done") << c.name;
        const std::string backup = at(c.listed + ".~1~");
        const struct stat st = statusOf(backup);
        EXPECT_EQ(st.st_mode & 07777, c.backupMode) << c.name;
        EXPECT_EQ(accessListOf(backup), c.backupList ? listBefore : std::nullopt) << c.name;
        if (user) {
            EXPECT_EQ(st.st_uid, user->uid) << c.name;
            EXPECT_EQ(st.st_gid, user->gid) << c.name;
        }
        // The file itself keeps its own.
        EXPECT_EQ(statusOf(at(c.original)).st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(accessListOf(at(c.original)), listBefore) << c.name;
        EXPECT_EQ(bytes(at(c.original)), bom + "\xC3\xA9") << c.name;
    }
}

// A record is the running user's alone, whatever the file lets others read:
// it may hold a copy of the original.
TEST_F(PosixFileTest, ARecordIsPrivate) {
    const auto user = nobody();
    const std::string path = at("a.txt");
    put(path, "\xE9");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string list = accessList(user ? user->uid : 65534);
    const bool listed = ::setxattr(path.c_str(), accessListName, list.data(), list.size(), 0) == 0;
    if (user) {
        ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
    }
    for (const bool shared : {true, false}) {
        // The directory's record name taken: the file gets its own.
        if (!shared) put(at(".~kodrena~"), "notes");
        std::optional<struct stat> seen;
        std::optional<std::string> seenList;
        HookedDisk disk([&](const std::string& call, const std::string& at) {
            // Once named, before the file is touched.
            if (call == "stampNow" && !seen) {
                const std::string record =
                    at.substr(0, at.size() - 5) + (shared ? ".~kodrena~" : "a.txt.~kodrena~");
                seen = statusOf(record);
                seenList = accessListOf(record);
            }
            return true;
        });
        EXPECT_EQ(convertPath(path, false, disk), "done") << shared;
        ASSERT_TRUE(seen) << shared;
        EXPECT_EQ(seen->st_mode & 07777, 0600u) << shared;
        EXPECT_EQ(seen->st_uid, ::geteuid()) << shared;
        if (listed) {
            EXPECT_EQ(seenList, std::nullopt) << shared;
        }
        put(path, "\xE9");
    }
}

// A sibling is opened only as a regular file, never through a link; it is
// believed only when it has one link and was made by us or the file's owner.
TEST_F(PosixFileTest, OpenBesideTellsWhatMayBeBelieved) {
    const auto user = nobody();
    put(at("f.txt"), "x");
    put(at("own"), "x");
    put(at("linked"), "x");
    stdfs::create_hard_link(fromUtf8(at("linked")), fromUtf8(at("second-link")));
    put(at("target"), "x");
    stdfs::create_symlink("target", fromUtf8(at("link")));
    stdfs::create_directory(fromUtf8(at("directory")));
    stdfs::create_directory_symlink("directory", fromUtf8(at("directory-link")));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    put(at("stranger's"), "x");
    if (user) {
        ASSERT_EQ(::chown(at("stranger's").c_str(), user->uid, user->gid), 0);
    }
    const struct {
        const char* name;
        std::optional<bool> trusted;  // nullopt: refused as not regular
        bool needsUser;
    } cases[] = {
        {"own", true, false},
        {"linked", false, false},
        {"link", std::nullopt, false},
        {"directory", std::nullopt, false},
        {"directory-link", std::nullopt, false},
        {"fifo", std::nullopt, false},
        {"stranger's", false, true},
    };
    auto file = opened(at("f.txt"));
    ASSERT_TRUE(file);
    for (const auto& c : cases) {
        if (c.needsUser && !user) continue;
        const auto r = file->openBeside(c.name);
        if (!c.trusted) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(describe(r.error()), "open " + at(c.name) + ": not a regular file");
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << describe(r.error());
        ASSERT_TRUE(*r) << c.name;
        EXPECT_EQ((*r)->trusted, *c.trusted) << c.name;
    }
    const auto none = file->openBeside("missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    if (!user) return;
    // Made by the file's owner, who is not us: believed of that file.
    ASSERT_EQ(::chown(at("f.txt").c_str(), user->uid, user->gid), 0);
    auto owners = opened(at("f.txt"));
    ASSERT_TRUE(owners);
    const auto r = owners->openBeside("stranger's");
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->trusted);
}

// Another run holds a sibling it made, or another process locked it: it is
// in use, and once let go it is free again.
TEST_F(PosixFileTest, ASiblingHeldElsewhereIsInUse) {
    put(at("f.txt"), "x");
    auto file = opened(at("f.txt"));
    ASSERT_TRUE(file);
    const std::string inUse = "open " + at("f.txt.~kodrena~") +
                              ": another run of this program is rewriting it; nothing was changed";
    {
        // Made as the run makes records.
        auto made = file->createBeside("f.txt.~kodrena~", platform::File::Readers::onlyUs);
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->publish());
        const auto r = file->openBeside("f.txt.~kodrena~");
        ASSERT_FALSE(r);
        EXPECT_EQ(describe(r.error()), inUse);
    }
    {
        const auto free = file->openBeside("f.txt.~kodrena~");
        ASSERT_TRUE(free) << describe(free.error());
        ASSERT_TRUE(*free);
    }

    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        const int fd = ::open(at("f.txt.~kodrena~").c_str(), O_RDONLY);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    const auto r = file->openBeside("f.txt.~kodrena~");
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_EQ(describe(r.error()), inUse);
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    const auto again = file->openBeside("f.txt.~kodrena~");
    EXPECT_TRUE(again && *again) << "free once the other process is gone";
}

// Another descriptor writes, cuts or appends after the file was looked at:
// its stamp says so, and the rewrite then leaves the file as that writer
// left it. (The file was last changed well before it is opened: a change
// within the timestamps' resolution of the one before cannot show.)
TEST_F(PosixFileTest, AChangeByAnotherDescriptorShowsInTheStamp) {
    const std::string changed = "another program changed the file after it was read; nothing was written";
    const struct {
        const char* name;
        void (*change)(int fd);
    } changes[] = {
        {"writes its bytes over", [](int fd) { (void)!::pwrite(fd, "ZZZ", 3, 0); }},
        {"cuts it", [](int fd) { (void)!::ftruncate(fd, 10); }},
        {"appends",
         [](int fd) { (void)!::pwrite(fd, "tail", 4, static_cast<off_t>(::lseek(fd, 0, SEEK_END))); }},
    };
    for (const std::size_t size : {std::size_t{100}, 2 * bufferBytes}) {
        for (const auto& c : changes) {
            const std::string label = std::string(c.name) + ", " + std::to_string(size);
            for (const auto& name : names()) stdfs::remove(fromUtf8(at(name)));
            const std::string path = at("a.txt");
            put(path, ansiText(size));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto file = opened(path);
            ASSERT_TRUE(file) << label;
            const auto seen = look(*file);
            ASSERT_TRUE(seen) << label;
            const int fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            c.change(fd);
            ::close(fd);
            const std::string after = bytes(path);
            const auto now = file->stampNow();
            ASSERT_TRUE(now) << label;
            EXPECT_NE(*now, file->stamp()) << label;
            // A held file's backup is what was looked at; a copy from the file would not be.
            const auto backup = writeBackup(*file, *seen);
            if (seen->held) {
                EXPECT_TRUE(backup) << label;
                EXPECT_TRUE(bytes(path + ".~1~") == ansiText(size)) << label;
            } else {
                EXPECT_FALSE(backup) << label;
                EXPECT_FALSE(there(path + ".~1~")) << label;
            }
            Journal journal;
            const auto r = rewrite(journal, *file, *seen, Conversion{bom, true},
                                   backup ? std::optional<Backup>(*backup) : std::nullopt);
            ASSERT_FALSE(r) << label;
            EXPECT_TRUE(r.error().cause == Cause::changed || r.error().cause == Cause::cutShort)
                << label << ": " << describe(r.error());
            if (seen->held) {
                EXPECT_EQ(describe(r.error()), "write " + path + ": " + changed) << label;
            }
            journal.leave();
            EXPECT_TRUE(bytes(path) == after) << label;
            EXPECT_FALSE(there(at(".~kodrena~")) || there(path + ".~kodrena~")) << label;
        }
    }
}

// A read-only file as the user who may not write it: the rewrite fails as it
// opens the file, before any byte changes, and leaves no record. Done by a
// child that is `nobody`.
TEST_F(PosixFileTest, ARewriteOfAReadOnlyFileFailsAtOpenUntouched) {
    const auto user = nobody();
    if (!user) GTEST_SKIP() << "needs root and a user nobody";
    const std::string path = at("read-only.txt");
    put(path, "precious \xE9");
    ASSERT_EQ(::chown(dir().c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        std::string result = "could not become nobody";
        if (::setgroups(0, nullptr) == 0 && ::setgid(user->gid) == 0 && ::setuid(user->uid) == 0)
            result = convertPath(path, false);
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(result, "open " + path + ": " + std::strerror(EACCES));
    EXPECT_EQ(bytes(path), "precious \xE9");
    EXPECT_EQ(names(), std::vector<std::string>{"read-only.txt"});
}

}  // namespace
}  // namespace kodrena::output
#endif
