/*
 * Checks how a backup of a file is named and written, against a FakeDisk that logs each call it
 * receives as text such as "exists notes.txt.~1~". createBackupPath is tested on its own. It
 * queries numbered names from ~1~ upward and returns the first free one, or an error naming where
 * it stopped. writeBackup is tested through backupOf, which opens and looks at the file and then
 * clears the log, so each test sees only the backup's own calls. Failures are injected into single
 * named calls, and each test checks the error's op, cause and path and that no partial copy
 * remains.
 */
#include "output/backup.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_file_system.h"

namespace kodrena::output {
namespace {

using platform::Cause;
using platform::Existence;
using platform::FileError;
using platform::FileOp;
using testing::FakeDisk;

// Renders an error for assertion messages, with op and cause printed as their integer values.
std::string show(const FileError& e) {
    return "op " + std::to_string(static_cast<int>(e.op)) + " cause " +
           std::to_string(static_cast<int>(e.cause)) + " " + e.path + ": " + e.message;
}

// One search scenario: setUp adds entries before the search, and queries is the expected number of
// exists calls, which must also be the total number of calls.
struct NameCase {
    const char* name;
    std::function<void(FakeDisk&)> setUp;
    const char* expected;
    size_t queries;
};

// Only a directory, a failed status query or a link to an existing entry makes a name taken. A
// dangling link or another file's backup leaves it free. With ~1~ and ~3~ present, ~1~ is taken
// and ~2~ is free, so the search makes 2 queries.
TEST(CreateBackupPath, LowestFreeNumber) {
    const NameCase cases[] = {
        {"no backup yet", [](FakeDisk&) {}, "notes.txt.~1~", 1},
        {"gap is filled",
         [](FakeDisk& disk) {
             disk.addFile("notes.txt.~1~");
             disk.addFile("notes.txt.~3~");
         },
         "notes.txt.~2~", 2},
        {"ten has no leading zero",
         [](FakeDisk& disk) {
             // Nine taken names make the tenth query the first free one, so the result is "~10~"
             // after 10 queries.
             for (int i = 1; i <= 9; ++i) disk.addFile("notes.txt.~" + std::to_string(i) + "~");
         },
         "notes.txt.~10~", 10},
        {"directory is taken", [](FakeDisk& disk) { disk.addDir("notes.txt.~1~"); }, "notes.txt.~2~", 2},
        {"failed query is taken", [](FakeDisk& disk) { disk.failStatus("notes.txt.~1~"); }, "notes.txt.~2~",
         2},
        {"dangling link is free", [](FakeDisk& disk) { disk.addLink("notes.txt.~1~", "gone"); },
         "notes.txt.~1~", 1},
        {"link to a file is taken",
         [](FakeDisk& disk) {
             disk.addFile("target");
             disk.addLink("notes.txt.~1~", "target");
         },
         "notes.txt.~2~", 2},
        {"other files' backups do not count", [](FakeDisk& disk) { disk.addFile("notes.txt.bak.~1~"); },
         "notes.txt.~1~", 1},
    };
    for (const auto& c : cases) {
        FakeDisk disk;
        disk.addFile("notes.txt", "x");
        c.setUp(disk);
        const auto name = createBackupPath("notes.txt", disk);
        ASSERT_TRUE(name) << c.name << ": " << show(name.error());
        EXPECT_EQ(*name, c.expected) << c.name;
        // This count and the next check together show the search makes status queries and nothing
        // else.
        EXPECT_EQ(disk.count("exists"), c.queries) << c.name;
        EXPECT_EQ(disk.calls().size(), c.queries) << c.name << ": nothing but status queries";
    }
}

TEST(CreateBackupPath, NameIsThePathTextUnchanged) {
    // This disk treats both separators as one, so the ~1~ added with a slash counts as taken. The
    // returned name and every query keep the backslash text exactly as given.
    FakeDisk disk("\\/");
    disk.addFile("src\\notes.txt");
    disk.addFile("src/notes.txt.~1~");
    const auto name = createBackupPath("src\\notes.txt", disk);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "src\\notes.txt.~2~");
    EXPECT_EQ(disk.calls(),
              (std::vector<std::string>{"exists src\\notes.txt.~1~", "exists src\\notes.txt.~2~"}));
}

TEST(CreateBackupPath, StopsAtANameThatCannotExist) {
    FakeDisk disk;
    disk.addFile("notes.txt.~1~");
    // A name that cannot exist ends the search there with backupNameBad, after 2 queries, rather
    // than moving on to ~3~.
    disk.rejectName("notes.txt.~2~");
    const auto name = createBackupPath("notes.txt", disk);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().op, FileOp::open);
    EXPECT_EQ(name.error().cause, Cause::backupNameBad);
    EXPECT_EQ(name.error().path, "notes.txt.~2~");
    EXPECT_EQ(disk.count("exists"), 2u);
}

// Every query fails: the search must still end, at the bound.
class FailingQueries : public FakeDisk {
public:
    // Calling the base keeps the call counted. Answering failed makes every name taken, so the
    // search can end only by reaching backupNumberLimit.
    Existence exists(const std::string& path) override {
        (void)FakeDisk::exists(path);
        return Existence::failed;
    }
};

TEST(CreateBackupPath, EndsAtTheBound) {
    FailingQueries disk;
    const auto name = createBackupPath("notes.txt", disk);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().op, FileOp::open);
    EXPECT_EQ(name.error().cause, Cause::backupNamesExhausted);
    // The error names the last number tried, which equals the limit itself.
    EXPECT_EQ(name.error().path, "notes.txt.~" + std::to_string(backupNumberLimit) + "~");
    EXPECT_EQ(disk.count("exists"), static_cast<size_t>(backupNumberLimit));
    EXPECT_EQ(disk.calls().back(), "exists notes.txt.~" + std::to_string(backupNumberLimit) + "~");
}

// The backup of the file at `path` (made first when missing) as run makes
// it: opened, looked at, then copied; the calls before the copy forgotten.
std::expected<Backup, FileError> backupOf(FakeDisk& disk, const std::string& path, std::string_view content) {
    if (!disk.isFile(path)) disk.addFile(path, std::string(content));
    auto file = disk.open(path);
    if (!file) return std::unexpected(file.error());
    auto seen = look(**file);
    if (!seen) return std::unexpected(seen.error());
    // Clearing here makes disk.calls() begin with writeBackup's first call.
    disk.clearCalls();
    return writeBackup(**file, *seen);
}

TEST(WriteBackup, WritesTheContentUnderTheFreeName) {
    FakeDisk disk;
    disk.addFile("notes.txt.~1~", "older");
    // The explicit length of 6 keeps the embedded NUL, which would otherwise end the string.
    const std::string content("a\0b\xff\r\n", 6);
    const auto made = backupOf(disk, "notes.txt", content);
    ASSERT_TRUE(made) << show(made.error());
    EXPECT_EQ(made->name, "notes.txt.~2~");
    EXPECT_EQ(disk.content("notes.txt.~2~"), content);
    EXPECT_EQ(disk.content("notes.txt.~1~"), "older");
    // The record of a rewrite names the backup by these: they must be the copy's.
    EXPECT_EQ(made->id, disk.inode("notes.txt.~2~").id);
    EXPECT_EQ(made->stamp, disk.inode("notes.txt.~2~").stamp());
    // A file whose content was held by look is written from that memory, with no read of the
    // original.
    EXPECT_EQ(disk.count("read"), 0u) << "a held file is written from memory";
    EXPECT_EQ(disk.inode("notes.txt.~2~").readers, platform::File::Readers::likeFile)
        << "readable by nobody who cannot read the file";
}

// The name is taken only by the backup made whole: nobody sees part of it,
// whatever the backup's size or how it fails.
TEST(WriteBackup, NothingStaysOfAFailedCopy) {
    const std::string small = "\xe9 small";
    // One buffer plus 5 bytes makes the file too large to hold. Such a copy goes through a "copy"
    // call instead of "write".
    const std::string large(bufferBytes + 5, '\xe9');
    struct Row {
        const char* name;
        const std::string* content;
        const char* failing;  // a call of the copy that fails
        FileOp op;
        Cause cause;
    };
    const Row rows[] = {
        {"held, the write fails", &small, "write notes.txt.~1~", FileOp::write, Cause::system},
        {"held, naming fails", &small, "publish notes.txt.~1~", FileOp::open, Cause::system},
        {"large, the copy fails", &large, "copy notes.txt.~1~", FileOp::write, Cause::system},
        {"large, naming fails", &large, "publish notes.txt.~1~", FileOp::open, Cause::system},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("notes.txt", *row.content);
        // Only the first call matching this text fails.
        disk.failFirst(row.failing);
        const auto made = backupOf(disk, "notes.txt", *row.content);
        ASSERT_FALSE(made) << row.name;
        EXPECT_EQ(made.error().op, row.op) << row.name << ": " << show(made.error());
        EXPECT_EQ(made.error().cause, row.cause) << row.name << ": " << show(made.error());
        EXPECT_EQ(made.error().path, "notes.txt.~1~") << row.name;
        // Neither a temporary nor a backup is left beside the original.
        EXPECT_EQ(disk.names(), std::vector<std::string>{"notes.txt"}) << row.name;
        EXPECT_TRUE(disk.content("notes.txt") == *row.content) << row.name;
    }
}

// A large file is copied from the disk, not from what was looked at: one
// that another program changes in between gives no backup that passes for it.
TEST(WriteBackup, ALargeFileChangedBeforeItIsCopiedGetsNoBackup) {
    const std::string large(bufferBytes + 5, '\xe9');
    struct Row {
        const char* name;
        const char* when;  // the call before which the other program writes
        std::function<std::string(const std::string&)> change;
        Cause cause;
    };
    const Row rows[] = {
        {"cut short before the copy", "copy notes.txt.~1~",
         [](const std::string& s) { return s.substr(0, 10); }, Cause::cutShort},
        {"longer after the copy", "stampNow notes.txt", [](const std::string& s) { return s + "tail"; },
         Cause::changed},
        {"same size, new bytes, after the copy", "stampNow notes.txt",
         [](const std::string& s) { return std::string("x").append(s, 1); }, Cause::changed},
        {"appended before the copy", "copy notes.txt.~1~", [](const std::string& s) { return s + "tail"; },
         Cause::changed},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("notes.txt", large);
        std::string left;
        // Runs before every disk call. The empty check makes the change happen once, before the
        // named call. Cutting the file before the copy gives cutShort, and every other change
        // gives changed.
        disk.before = [&](const std::string& call) {
            if (call != row.when || !left.empty()) return;
            left = row.change(disk.content("notes.txt"));
            disk.changeContent("notes.txt", left);
        };
        const auto made = backupOf(disk, "notes.txt", large);
        ASSERT_FALSE(made) << row.name;
        EXPECT_EQ(made.error().cause, row.cause) << row.name << ": " << show(made.error());
        EXPECT_FALSE(left.empty()) << row.name << ": the change came";
        EXPECT_EQ(disk.names(), std::vector<std::string>{"notes.txt"}) << row.name << ": no backup stays";
        // The content is what the other program wrote, not restored to what look saw.
        EXPECT_TRUE(disk.content("notes.txt") == left)
            << row.name << ": the other program's file is untouched";
    }
}

TEST(WriteBackup, NameTakenAfterTheQueryMovesOn) {
    FakeDisk disk;
    // Another process creates the chosen name between the query and the naming.
    disk.takeBeforePublish("notes.txt.~1~", "theirs");
    const auto made = backupOf(disk, "notes.txt", "mine");
    ASSERT_TRUE(made) << show(made.error());
    EXPECT_EQ(made->name, "notes.txt.~2~");
    EXPECT_EQ(disk.content("notes.txt.~1~"), "theirs");
    EXPECT_EQ(disk.content("notes.txt.~2~"), "mine");
    EXPECT_EQ(disk.calls(),
              (std::vector<std::string>{"existsBeside notes.txt.~1~", "createBeside notes.txt.~1~",
                                        "write notes.txt.~1~", "publish notes.txt.~1~",
                                        "existsBeside notes.txt.~2~", "createBeside notes.txt.~2~",
                                        "write notes.txt.~2~", "publish notes.txt.~2~"}));
}

TEST(WriteBackup, NeverWritesThroughADanglingLink) {
    FakeDisk disk;
    // A dangling link counts as free for createBackupPath, but writeBackup moves past it to ~2~
    // and creates nothing at the link's target.
    disk.addLink("notes.txt.~1~", "elsewhere");
    const auto made = backupOf(disk, "notes.txt", "mine");
    ASSERT_TRUE(made) << show(made.error());
    EXPECT_EQ(made->name, "notes.txt.~2~");
    EXPECT_FALSE(disk.has("elsewhere"));
}

// Beside the listed entry, in its directory, whatever path reached it.
TEST(WriteBackup, GoesBesideTheListedEntry) {
    FakeDisk disk;
    disk.addFile("real/notes.txt", "mine");
    // The file is reached through a link in another directory. The backup goes beside the link in
    // here/, and its returned name carries no directory.
    disk.addLink("here/notes.txt", "real/notes.txt");
    const auto made = backupOf(disk, "here/notes.txt", "mine");
    ASSERT_TRUE(made) << show(made.error());
    EXPECT_EQ(made->name, "notes.txt.~1~");
    EXPECT_EQ(disk.content("here/notes.txt.~1~"), "mine");
    EXPECT_FALSE(disk.has("real/notes.txt.~1~"));
}

TEST(WriteBackup, CreateFailureIsReportedWithTheBackupName) {
    FakeDisk disk;
    // The injected message reaches the error unchanged. The single createBeside call shows that a
    // create failure ends the attempt rather than trying ~2~.
    disk.failFirst("createBeside notes.txt.~1~", Cause::system, "Access is denied.");
    const auto made = backupOf(disk, "notes.txt", "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().op, FileOp::open);
    EXPECT_EQ(made.error().path, "notes.txt.~1~");
    EXPECT_EQ(made.error().message, "Access is denied.");
    EXPECT_EQ(disk.count("createBeside"), 1u);
}

TEST(WriteBackup, SearchFailureCreatesNothing) {
    FakeDisk disk;
    // With every query failing, every name counts as taken. The result is exhaustion, with no
    // createBeside call made.
    disk.failEvery("existsBeside");
    const auto made = backupOf(disk, "notes.txt", "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().op, FileOp::open);
    EXPECT_EQ(made.error().cause, Cause::backupNamesExhausted);
    EXPECT_EQ(disk.count("createBeside"), 0u);
}

}  // namespace
}  // namespace kodrena::output
