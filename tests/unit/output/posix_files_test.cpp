// POSIX only: files that are no plain files, and writes that the system
// refuses part way, made cheaply with a file-size limit.
#if !KODRENA_WINDOWS
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

#include "encoding/cp1250.h"
#include "output/backup.h"
#include "output/file_system.h"
#include "real_disk.h"

namespace kodrena::output {
namespace {

using testing::fromUtf8;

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

class WriteFailureTest : public testing::RealDisk {};

// Bytes of address space this process uses now (VmSize).
std::optional<rlim_t> addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) << 10;
    return std::nullopt;
}
using PosixFileTest = WriteFailureTest;

TEST_F(WriteFailureTest, FailedRewriteKeepsTheOldContent) {
    const struct {
        const char* name;
        std::string old, replacement;
    } cases[] = {
        // Stopped before any byte is touched, when the space is reserved.
        {"new content past the limit", "old content that must survive", std::string(4096, 'n')},
        // The file is already past the limit: the first 1024 bytes are
        // overwritten before the write fails, and must be put back.
        {"write fails part way", std::string(2048, 'o'), std::string(1500, 'n')},
        // The pieces are made ahead of the writes: the making stops with them.
        {"the first of many pieces fails", std::string(std::size_t{3} << 20, 'o'),
         std::string(std::size_t{2} << 20, 'n')},
    };
    for (const auto& c : cases) {
        const std::string path = at("notes.txt");
        put(path, c.old);
        std::expected<void, FileError> r;
        {
            FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.ok());
            r = testing::rewritePath(path, NewContent{"\xEF\xBB\xBF", c.replacement}, c.old);
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(describe(r.error()), "write " + path + ": " + std::strerror(EFBIG)) << c.name;
        EXPECT_EQ(bytes(path), c.old) << c.name;
    }
}

TEST_F(WriteFailureTest, FailedBackupLeavesNoCopy) {
    const std::string path = at("notes.txt");
    const std::string content(4096, 'c');
    put(path, content);
    std::expected<std::string, FileError> r;
    {
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        auto file = realFileSystem().open(path);
        ASSERT_TRUE(file);
        r = writeBackup(**file, content);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "write " + path + ".~1~: " + std::strerror(EFBIG));
    EXPECT_FALSE(std::filesystem::exists(fromUtf8(path + ".~1~")));
    EXPECT_EQ(bytes(path), content);
}

// A file larger than the memory the process may have: reported, not thrown.
// The address-space limit makes the allocation fail whatever the system's
// overcommit policy; the sanitizers need the address space for themselves.
TEST_F(PosixFileTest, FileTooLargeForMemoryIsAReadError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    const std::string path = at("huge");
    {
        // Written out: a hole would tell at once that it is no text.
        std::ofstream out(fromUtf8(path), std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 96; ++i) out << block;
    }
    const auto inUse = addressSpaceInUse();
    if (!inUse) GTEST_SKIP() << "no /proc/self/status";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limit = saved;
    limit.rlim_cur = *inUse + (rlim_t{32} << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    const auto r = testing::readPath(path);
    setrlimit(RLIMIT_AS, &saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op, "read");
    EXPECT_EQ(r.error().path, path);
    EXPECT_FALSE(r.error().message.empty());
}

// A sparse file of any size is known binary from its holes, without reading it.
TEST_F(PosixFileTest, ASparseFileIsKnownBinaryUnread) {
    const std::string path = at("sparse");
    { std::ofstream head(fromUtf8(path)); head << "text at the start"; }
    std::error_code ec;
    std::filesystem::resize_file(fromUtf8(path), std::uintmax_t{100} << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    const auto r = testing::readPath(path);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_TRUE(r->heldNul());
    EXPECT_TRUE(r->bytes().starts_with("text at the start"));
    EXPECT_LE(r->bytes().size(), 1u << 20);
}


// The size the system reports is 0, yet the file has content.
TEST(PosixFiles, ReadsFilesOfUnknownSize) {
    if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
    const auto r = testing::readPath("/proc/self/status");
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_NE(r->bytes().find("Name:"), std::string::npos);
}

// Neither may hang waiting for a writer or read without end.
TEST_F(PosixFileTest, PipesAndDevicesAreNotReadWhole) {
    const std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        const auto r = testing::readPath(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().op, "read") << path;
        EXPECT_EQ(r.error().path, path);
    }
}

}  // namespace
}  // namespace kodrena::output
#endif
