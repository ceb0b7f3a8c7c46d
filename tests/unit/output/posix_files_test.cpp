// Writes that the system refuses part way, made cheaply with a file-size
// limit: the old file must survive and no cut-off copy may stay behind.
#if !KODRENA_WINDOWS
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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
    };
    for (const auto& c : cases) {
        const std::string path = at("notes.txt");
        put(path, c.old);
        const std::string_view parts[] = {"\xEF\xBB\xBF", c.replacement};
        std::expected<void, FileError> r;
        {
            FileSizeLimit limit(1024);
            ASSERT_TRUE(limit.ok());
            r = realFileSystem().rewriteFile(path, parts, c.old, 0644);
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
        r = writeBackup(path, content, realFileSystem());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "write " + path + ".~1~: " + std::strerror(EFBIG));
    EXPECT_FALSE(std::filesystem::exists(fromUtf8(path + ".~1~")));
    EXPECT_EQ(bytes(path), content);
}

}  // namespace
}  // namespace kodrena::output
#endif
