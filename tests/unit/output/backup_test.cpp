#include "output/backup.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_file_system.h"

namespace kodrena::output {
namespace {

using testing::FakeFileSystem;

struct NameCase {
    const char* name;
    std::function<void(FakeFileSystem&)> setUp;
    const char* expected;
    size_t queries;
};

TEST(CreateBackupPath, LowestFreeNumber) {
    const NameCase cases[] = {
        {"no backup yet", [](FakeFileSystem&) {}, "notes.txt.~1~", 1},
        {"gap is filled",
         [](FakeFileSystem& fs) {
             fs.addFile("notes.txt.~1~");
             fs.addFile("notes.txt.~3~");
         },
         "notes.txt.~2~", 2},
        {"ten has no leading zero",
         [](FakeFileSystem& fs) {
             for (int i = 1; i <= 9; ++i) fs.addFile("notes.txt.~" + std::to_string(i) + "~");
         },
         "notes.txt.~10~", 10},
        {"directory is taken", [](FakeFileSystem& fs) { fs.addDir("notes.txt.~1~"); }, "notes.txt.~2~", 2},
        {"failed query is taken", [](FakeFileSystem& fs) { fs.failStatus("notes.txt.~1~"); }, "notes.txt.~2~",
         2},
        {"dangling link is free", [](FakeFileSystem& fs) { fs.addLink("notes.txt.~1~", "gone"); },
         "notes.txt.~1~", 1},
        {"link to a file is taken",
         [](FakeFileSystem& fs) {
             fs.addFile("target");
             fs.addLink("notes.txt.~1~", "target");
         },
         "notes.txt.~2~", 2},
        {"other files' backups do not count", [](FakeFileSystem& fs) { fs.addFile("notes.txt.bak.~1~"); },
         "notes.txt.~1~", 1},
    };
    for (const auto& c : cases) {
        FakeFileSystem fs;
        fs.addFile("notes.txt", "x");
        c.setUp(fs);
        const auto name = createBackupPath("notes.txt", fs);
        ASSERT_TRUE(name) << c.name << ": " << describe(name.error());
        EXPECT_EQ(*name, c.expected) << c.name;
        EXPECT_EQ(fs.count("exists"), c.queries) << c.name;
        EXPECT_EQ(fs.calls().size(), c.queries) << c.name << ": nothing but status queries";
    }
}

TEST(CreateBackupPath, NameIsThePathTextUnchanged) {
    FakeFileSystem fs("\\/");
    fs.addFile("src\\notes.txt");
    fs.addFile("src/notes.txt.~1~");
    const auto name = createBackupPath("src\\notes.txt", fs);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "src\\notes.txt.~2~");
    EXPECT_EQ(fs.calls(),
              (std::vector<std::string>{"exists src\\notes.txt.~1~", "exists src\\notes.txt.~2~"}));
}

TEST(CreateBackupPath, StartsAtTheGivenNumber) {
    FakeFileSystem fs;
    const auto name = createBackupPath("a", fs, 7);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "a.~7~");
    EXPECT_EQ(fs.count("exists"), 1u);
}

TEST(CreateBackupPath, StopsAtANameThatCannotExist) {
    FakeFileSystem fs;
    fs.addFile("notes.txt.~1~");
    fs.rejectName("notes.txt.~2~");
    const auto name = createBackupPath("notes.txt", fs);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().op, "open");
    EXPECT_EQ(name.error().path, "notes.txt.~2~");
    EXPECT_FALSE(name.error().message.empty());
    EXPECT_FALSE(name.error().nameTaken);
    EXPECT_EQ(fs.count("exists"), 2u);
}

// Every query fails: the search must still end, at the bound.
class FailingQueries : public FakeFileSystem {
public:
    Existence exists(const std::string& path) override {
        (void)FakeFileSystem::exists(path);
        return Existence::failed;
    }
};

TEST(CreateBackupPath, EndsAtTheBound) {
    FailingQueries fs;
    const auto name = createBackupPath("notes.txt", fs);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().op, "open");
    EXPECT_EQ(name.error().path, "notes.txt.~" + std::to_string(backupNumberLimit) + "~");
    EXPECT_FALSE(name.error().message.empty());
    EXPECT_EQ(fs.count("exists"), static_cast<size_t>(backupNumberLimit));
    EXPECT_EQ(fs.calls().back(), "exists notes.txt.~" + std::to_string(backupNumberLimit) + "~");
}

TEST(CreateBackupPath, StartAboveTheBoundQueriesNothing) {
    FakeFileSystem fs;
    EXPECT_FALSE(createBackupPath("a", fs, backupNumberLimit + 1));
    EXPECT_FALSE(createBackupPath("a", fs, INT64_MAX));
    EXPECT_EQ(fs.calls().size(), 0u);
}

// The backup of the file at `path` (made first when missing), with the
// calls of opening it forgotten.
std::expected<std::string, FileError> backupOf(FakeFileSystem& fs, const std::string& path,
                                               std::string_view content) {
    if (!fs.isFile(path)) fs.addFile(path, std::string(content));
    auto file = fs.open(path);
    if (!file) return std::unexpected(file.error());
    fs.clearCalls();
    return writeBackup(**file, content);
}

TEST(WriteBackup, WritesTheContentUnderTheFreeName) {
    FakeFileSystem fs;
    fs.addFile("notes.txt.~1~", "older");
    const std::string content("a\0b\xff\r\n", 6);
    const auto name = backupOf(fs, "notes.txt", content);
    ASSERT_TRUE(name) << describe(name.error());
    EXPECT_EQ(*name, "notes.txt.~2~");
    EXPECT_EQ(fs.content("notes.txt.~2~"), content);
    EXPECT_EQ(fs.content("notes.txt.~1~"), "older");
}

TEST(WriteBackup, NameTakenAfterTheQueryMovesOn) {
    FakeFileSystem fs;
    // Another process creates the chosen name between the query and the create.
    fs.takeBeforeCreate("notes.txt.~1~", "theirs");
    const auto name = backupOf(fs, "notes.txt", "mine");
    ASSERT_TRUE(name) << describe(name.error());
    EXPECT_EQ(*name, "notes.txt.~2~");
    EXPECT_EQ(fs.content("notes.txt.~1~"), "theirs");
    EXPECT_EQ(fs.content("notes.txt.~2~"), "mine");
    EXPECT_EQ(fs.calls(), (std::vector<std::string>{"exists notes.txt.~1~", "create notes.txt.~1~",
                                                    "exists notes.txt.~2~", "create notes.txt.~2~"}));
}

TEST(WriteBackup, NeverWritesThroughADanglingLink) {
    FakeFileSystem fs;
    fs.addLink("notes.txt.~1~", "elsewhere");
    const auto name = backupOf(fs, "notes.txt", "mine");
    ASSERT_TRUE(name) << describe(name.error());
    EXPECT_EQ(*name, "notes.txt.~2~");
    EXPECT_FALSE(fs.isFile("elsewhere"));
}

TEST(WriteBackup, CreateFailureIsReportedWithTheBackupName) {
    FakeFileSystem fs;
    fs.failCreate("notes.txt.~1~", "Access is denied.");
    const auto name = backupOf(fs, "notes.txt", "x");
    ASSERT_FALSE(name);
    EXPECT_EQ(describe(name.error()), "open notes.txt.~1~: Access is denied.");
    EXPECT_EQ(fs.count("create"), 1u);
}

TEST(WriteBackup, SearchFailureCreatesNothing) {
    FailingQueries fs;
    const auto name = backupOf(fs, "notes.txt", "x");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().op, "open");
    EXPECT_EQ(fs.count("create"), 0u);
}

}  // namespace
}  // namespace kodrena::output
