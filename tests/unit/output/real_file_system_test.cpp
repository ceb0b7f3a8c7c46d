// The system's file system on a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "encoding/cp1250.h"
#include "output/backup.h"
#include "output/file_system.h"
#include "output/rewrite.h"
#include "platform/files.h"
#include "platform/system.h"
#include "real_disk.h"

namespace kodrena::output {
namespace {

namespace stdfs = std::filesystem;
using testing::CurrentDirectory;
using testing::fromUtf8;
using testing::RealDisk;
using testing::windowsMessage;

// What a missing file, a directory opened for writing and a refused write
// are called by this system.
std::string missingText() { return platform::isWindows ? windowsMessage(2) : std::strerror(ENOENT); }

using testing::createBesidePath;
using testing::readPath;
using testing::rewritePath;

std::expected<void, FileError> rewrite(const std::string& path, std::string_view content,
                                       std::string_view original = {}) {
    return rewritePath(path, NewContent{{}, content}, original);
}

// What a read gives, or "" when it fails.
std::string contentOf(FileSystem&, const std::string& path) {
    const auto read = readPath(path);
    return read ? std::string(read->bytes()) : std::string();
}

std::string randomBytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string noNul(std::string s) {
    for (char& c : s)
        if (c == '\0') c = 'z';
    return s;
}

class RealFileSystemTest : public RealDisk {};

TEST_F(RealFileSystemTest, WholeFilesGoInAndOutUnchanged) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"NUL, CR LF, high bytes", std::string("a\0b\r\n\xff\xfe\x80", 8)},
        // Without a NUL: a file that holds one may be read only in part.
        {"larger than any one read", noNul(randomBytes((1 << 20) + 17))},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = at("round" + std::to_string(i++));
        put(path, c.content);
        EXPECT_EQ(bytes(path), c.content) << c.name;
        const auto read = readPath(path);
        ASSERT_TRUE(read) << c.name << ": " << describe(read.error());
        EXPECT_EQ(read->bytes(), c.content) << c.name;
    }
}

TEST_F(RealFileSystemTest, PartsAreWrittenOneAfterTheOther) {
    const std::string base = at("parts");
    put(base, "text");
    auto file = realFileSystem().open(base);
    ASSERT_TRUE(file);
    const std::string_view parts[] = {"\xEF\xBB\xBF", "", "text"};
    ASSERT_TRUE((*file)->createBeside(".~1~", parts));
    EXPECT_EQ(bytes(base + ".~1~"), "\xEF\xBB\xBFtext");
    ASSERT_TRUE((*file)->rewrite(NewContent{"\xEF\xBB\xBF", "text"}, "text"));
    EXPECT_EQ(bytes(base), "\xEF\xBB\xBFtext");
}

TEST_F(RealFileSystemTest, RewriteGrowsShrinksAndEmpties) {
    const std::string path = at("notes.txt");
    put(path, "original content");
    std::string previous = "original content";
    for (const std::string& next :
         {std::string("short"), randomBytes(100000), std::string(), std::string("again")}) {
        const auto r = rewrite(path, next, previous);
        ASSERT_TRUE(r) << describe(r.error());
        EXPECT_EQ(bytes(path), next);
        previous = next;
    }
}

// The length of a conversion is measured before the backup is written.
// Bytes that another program changes after that no longer fill it: the
// rewrite must fail and put the file back, not report a file that is
// neither the old content nor the new as converted.
TEST_F(RealFileSystemTest, ARewriteWhoseBytesNoLongerFitTheirMeasureFails) {
    const Transform decode{encoding::decodedSizeCP1250, encoding::decodeCP1250Into, 3, 1};
    std::string original;
    while (original.size() < (std::size_t{3} << 20)) original += "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p\r\n";
    const std::size_t measured = encoding::decodedSizeCP1250(original);
    const std::string path = at("notes.txt");
    for (const std::uint64_t claimed : {measured + 1, measured - 1, measured + 700000, measured - 700000}) {
        put(path, original);
        const NewContent content{"\xEF\xBB\xBF", original, &decode, claimed};
        const auto r = rewritePath(path, content, original);
        ASSERT_FALSE(r) << claimed;
        EXPECT_EQ(describe(r.error()), "write " + path +
                                           ": another program changed the file while it was rewritten; the backup "
                                           "copy, if one was made, holds it as it was")
            << claimed;
        EXPECT_TRUE(bytes(path) == original) << claimed;
    }
}

// A large file is never held: its backup is copied from the file, and the
// rewrite reads each piece from the file as it goes, over the very bytes it
// replaces, so every byte must still be used before it is overwritten.
// Sizes around the pieces' length and many pieces, with and without a
// conversion.
TEST_F(RealFileSystemTest, ALargeFileIsCopiedAndRewrittenFromTheFileItself) {
    const Transform decode{encoding::decodedSizeCP1250, encoding::decodeCP1250Into, 3, 1};
    std::string text;
    while (text.size() < (std::size_t{5} << 20)) text += "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p \x84\x94\r\n";
    const std::size_t mib = std::size_t{1} << 20;
    const struct {
        const char* name;
        std::string original;
        const Transform* transform;
        std::string_view prefix;
    } cases[] = {
        {"one piece", text.substr(0, detail::pieceBytes), &decode, encoding::utf8BOM},
        {"a piece and a byte", text.substr(0, detail::pieceBytes + 1), &decode, {}},
        {"many pieces, decoded", text.substr(0, 5 * mib - 3), &decode, encoding::utf8BOM},
        // Every byte grows to three: the output runs furthest ahead of the input.
        {"all three-byte characters", std::string(3 * mib, '\x80'), &decode, encoding::utf8BOM},
        // ... in whole pieces: the first, behind the longest prefix, fills its room.
        {"all three-byte characters, whole pieces", std::string(5 * detail::pieceBytes, '\x80'), &decode,
         "12345678"},
        {"random bytes", randomBytes(mib + 12345), &decode, encoding::utf8BOM},
        {"many pieces, copied behind the mark", text.substr(0, 3 * mib + 17), nullptr, encoding::utf8BOM},
    };
    for (const auto& c : cases) {
        const std::string& original = c.original;
        const std::string path = at("large.txt");
        put(path, original);
        auto file = realFileSystem().open(path);
        ASSERT_TRUE(file) << c.name;
        const auto copied = (*file)->copyBeside(".~1~", nullptr);
        ASSERT_TRUE(copied) << c.name << ": " << describe(copied.error());
        EXPECT_TRUE(bytes(path + ".~1~") == original) << c.name;
        const std::optional<std::uint64_t> measured =
            c.transform != nullptr ? std::optional<std::uint64_t>(encoding::decodedSizeCP1250(original)) : std::nullopt;
        const NewContent content{c.prefix, {}, c.transform, measured, original.size()};
        const auto r = (*file)->rewrite(content, {});
        ASSERT_TRUE(r) << c.name << ": " << describe(r.error());
        const std::string expected =
            std::string(c.prefix) + (c.transform != nullptr ? encoding::decodeCP1250(original) : original);
        EXPECT_TRUE(bytes(path) == expected) << c.name;
        file->reset();
        stdfs::remove(fromUtf8(path + ".~1~"));
    }
}

// A backup copied while the file is still looked at is named only when it
// turns out to be wanted; otherwise nothing of it stays.
TEST_F(RealFileSystemTest, ACopyBegunAheadIsNamedOnlyWhenWanted) {
    const std::string original(std::size_t{20} << 20, 'a');
    const std::string path = at("ahead.txt");
    put(path, original);
    const struct {
        const char* name;
        bool whileCopying;  // the answer between parts
        bool once;          // the answer once it is whole
    } cases[] = {
        {"wanted", true, true},
        {"not wanted once whole", true, false},
        {"not wanted part way", false, false},
    };
    for (const auto& c : cases) {
        auto file = realFileSystem().open(path);
        ASSERT_TRUE(file) << c.name;
        int asked = 0;
        const platform::Wanted wanted = [&](bool wait) {
            ++asked;
            return wait ? c.once : c.whileCopying;
        };
        const auto copied = (*file)->copyBeside(".~1~", &wanted);
        EXPECT_GT(asked, 0) << c.name;
        if (c.once) {
            ASSERT_TRUE(copied) << c.name << ": " << describe(copied.error());
            EXPECT_TRUE(bytes(path + ".~1~") == original) << c.name;
            stdfs::remove(fromUtf8(path + ".~1~"));
        } else {
            EXPECT_FALSE(copied) << c.name;
        }
        const auto entries = std::distance(stdfs::directory_iterator(fromUtf8(dir())), stdfs::directory_iterator());
        EXPECT_EQ(entries, 1) << c.name << ": nothing but the file stays";
        file->reset();
    }
}

// Another program cuts the file short after it was looked at: the copy and
// the rewrite, reading from the file, must notice instead of writing what
// is not the file's content.
TEST_F(RealFileSystemTest, AFileCutShortAfterTheLookIsNeitherCopiedNorRewritten) {
    const Transform decode{encoding::decodedSizeCP1250, encoding::decodeCP1250Into, 3, 1};
    const std::string original(std::size_t{2} << 20, '\xE9');
    const std::string path = at("cut.txt");
    put(path, original);
    auto file = realFileSystem().open(path);
    ASSERT_TRUE(file);
    stdfs::resize_file(fromUtf8(path), original.size() / 2);

    const auto copied = (*file)->copyBeside(".~1~", nullptr);
    ASSERT_FALSE(copied);
    EXPECT_EQ(describe(copied.error()), "read " + path + ".~1~: the file could not be read to its end");
    EXPECT_FALSE(stdfs::exists(fromUtf8(path + ".~1~"))) << "no part copy stays";

    const NewContent content{encoding::utf8BOM, {}, &decode, 2 * original.size(), original.size()};
    const auto r = (*file)->rewrite(content, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "write " + path +
                                       ": another program changed the file while it was rewritten; the backup "
                                       "copy, if one was made, holds it as it was");
}

// Between the read and the rewrite the name comes to mean another file, or none.
TEST_F(RealFileSystemTest, RewriteReachesOnlyTheFileThatWasRead) {
    for (const bool removeOnly : {false, true}) {
        const std::string path = at("swapped.txt");
        put(path, "read");
        auto file = realFileSystem().open(path);
        ASSERT_TRUE(file);
        if (platform::isWindows) {
            // Windows holds an open file: it cannot be renamed or removed meanwhile.
            std::error_code ec;
            stdfs::rename(fromUtf8(path), fromUtf8(at("moved.txt")), ec);
            EXPECT_TRUE(ec) << "an opened file was renamed";
            file->reset();
            stdfs::remove(fromUtf8(path));
            continue;
        }
        stdfs::rename(fromUtf8(path), fromUtf8(at("moved.txt")));
        if (!removeOnly) put(path, "someone else's");
        const auto r = (*file)->rewrite(NewContent{"\xEF\xBB\xBF", "read"}, "read");
        ASSERT_FALSE(r) << removeOnly;
        EXPECT_EQ(describe(r.error()), "open " + path + ": the file was replaced during the run; nothing was written");
        EXPECT_EQ(bytes(at("moved.txt")), "read");
        if (removeOnly)
            EXPECT_FALSE(stdfs::exists(fromUtf8(path))) << "a rewrite never creates a file";
        else
            EXPECT_EQ(bytes(path), "someone else's");
        stdfs::remove(fromUtf8(path));
        stdfs::remove(fromUtf8(at("moved.txt")));
    }
}

// A rewrite that made a new file and renamed it over the old one would cut
// the hard link and lose the mode.
// A link put in the file's place after it was read leads the rewrite nowhere.
TEST_F(RealFileSystemTest, RewriteDoesNotFollowALinkSwappedIn) {
    const std::string path = at("swapped.txt");
    const std::string target = at("elsewhere.txt");
    put(path, "read");
    put(target, "not to be touched");
    auto file = realFileSystem().open(path);
    ASSERT_TRUE(file);
    if (platform::isWindows) GTEST_SKIP() << "Windows holds an open file: nothing can be put in its place";
    stdfs::remove(fromUtf8(path));
    std::error_code ec;
    stdfs::create_symlink(fromUtf8(target), fromUtf8(path), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const std::string_view parts[] = {"read"};
    EXPECT_TRUE((*file)->createBeside(".~1~", parts)) << "the backup still goes beside the listed name";
    const auto r = (*file)->rewrite(NewContent{"\xEF\xBB\xBF", "read"}, "read");
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "open " + path + ": the file was replaced during the run; nothing was written");
    EXPECT_EQ(bytes(target), "not to be touched");
}

TEST_F(RealFileSystemTest, RewriteKeepsTheSameFile) {
    const std::string path = at("linked.txt");
    const std::string other = at("other-name.txt");
    put(path, "old old old");
    std::error_code ec;
    stdfs::create_hard_link(fromUtf8(path), fromUtf8(other), ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    stdfs::permissions(fromUtf8(path),
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    const auto permsBefore = stdfs::status(fromUtf8(path)).permissions();

    for (const char* next : {"new content, longer than before", "tiny"}) {
        const auto r = rewrite(path, next, bytes(path));
        ASSERT_TRUE(r) << describe(r.error());
        EXPECT_EQ(bytes(other), next) << "the other link sees the new content";
    }
    EXPECT_TRUE(stdfs::equivalent(fromUtf8(path), fromUtf8(other)));
    EXPECT_EQ(stdfs::status(fromUtf8(path)).permissions(), permsBefore);
}

TEST_F(RealFileSystemTest, CreateNeverReplacesAnExistingEntry) {
    const std::string file = at("taken.txt");
    const std::string dir = at("taken-dir");
    put(file, "keep me");
    stdfs::create_directory(fromUtf8(dir));
    put(at("taken"), "the file");
    for (const auto& path : {file, dir}) {
        const auto r = createBesidePath(at("taken"), path.substr(at("taken").size()), "new");
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().nameTaken) << path;
        EXPECT_EQ(r.error().op, "open") << path;
        EXPECT_EQ(r.error().path, path);
    }
    EXPECT_EQ(bytes(file), "keep me");
    EXPECT_TRUE(stdfs::is_directory(fromUtf8(dir)));
}

TEST_F(RealFileSystemTest, CreateDoesNotFollowADanglingLink) {
    const std::string link = at("backup.~1~");
    const std::string target = at("target-not-there");
    std::error_code ec;
    stdfs::create_symlink(fromUtf8(target), fromUtf8(link), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_EQ(realFileSystem().exists(link), Existence::missing) << "a dangling link is a free name";
    put(at("backup"), "the file");
    const auto r = createBesidePath(at("backup"), ".~1~", "copy");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().nameTaken);
    EXPECT_FALSE(stdfs::exists(fromUtf8(target)));
}

TEST_F(RealFileSystemTest, ErrorTextsShowThePathAsGiven) {
    // Not cleaned, not made absolute: exactly the text handed over.
    const std::string missing = dir() + "/./nothing-here.txt";
    const auto read = readPath(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(describe(read.error()), "open " + missing + ": " + missingText());

    const std::string inMissingDir = at("no-such-dir") + "/x";
    const auto opened = readPath(inMissingDir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().op, "open");
    EXPECT_EQ(opened.error().path, inMissingDir);
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_NE(opened.error().message.back(), '\n');
}

TEST_F(RealFileSystemTest, ADirectoryIsNeverOpenedAsAFile) {
    const std::string path = at("a-directory");
    stdfs::create_directory(fromUtf8(path));
    const auto r = rewrite(path, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()),
              "read " + path + ": " + (platform::isWindows ? "is a directory" : std::strerror(EISDIR)));
    EXPECT_TRUE(stdfs::is_directory(fromUtf8(path)));
}

TEST_F(RealFileSystemTest, ReadOfADirectoryFails) {
    const std::string path = at("a-directory");
    stdfs::create_directory(fromUtf8(path));
    const auto r = readPath(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, path);
    EXPECT_EQ(r.error().op, "read");
}

TEST_F(RealFileSystemTest, RewriteOfAReadOnlyFileFailsAtOpenUntouched) {
    const std::string path = at("read-only.txt");
    put(path, "precious");
    makeReadOnly(path);
    if (canWriteAnyway(path)) GTEST_SKIP() << "this user may write read-only files";
    const auto r = rewrite(path, "replacement", "precious");
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()),
              "open " + path + ": " + (platform::isWindows ? windowsMessage(5) : std::strerror(EACCES)));
    EXPECT_EQ(bytes(path), "precious");
}

TEST_F(RealFileSystemTest, ExistsAnswers) {
    const std::string file = at("file.txt");
    put(file, "x");
    stdfs::create_directory(fromUtf8(at("dir")));
    const struct {
        const char* name;
        std::string path;
        Existence expected;
    } cases[] = {
        {"file", file, Existence::exists},
        {"directory", at("dir"), Existence::exists},
        {"missing", at("missing.~1~"), Existence::missing},
        {"missing directory on the way", at("nodir") + "/x.~1~", Existence::missing},
        {"a file on the way", file + "/x.~1~", Existence::missing},
    };
    for (const auto& c : cases) EXPECT_EQ(realFileSystem().exists(c.path), c.expected) << c.name;
    // Windows answers this per file system (Wine: not found); POSIX says so.
    if (!platform::isWindows) {
        EXPECT_EQ(realFileSystem().exists(at(std::string(300, 'n'))), Existence::badName);
    }
}

TEST_F(RealFileSystemTest, BackupNamesOnDisk) {
    const std::string path = at("notes.txt");
    put(path, "content");
    put(path + ".~1~", "first");
    auto file = realFileSystem().open(path);
    ASSERT_TRUE(file);
    const auto name = writeBackup(**file, "content");
    ASSERT_TRUE(name) << describe(name.error());
    EXPECT_EQ(*name, path + ".~2~");
    EXPECT_EQ(bytes(*name), "content");
    EXPECT_EQ(bytes(path + ".~1~"), "first");

    // A name at the file system's limit, which the suffix takes past it.
    const std::string longName = at(std::string(253, 'n'));
    put(longName, "x");
    auto longFile = realFileSystem().open(longName);
    ASSERT_TRUE(longFile);
    const auto none = writeBackup(**longFile, "x");
    ASSERT_FALSE(none) << "a name the file system cannot hold ends the search at once";
    EXPECT_EQ(none.error().path, longName + ".~1~");
}

TEST_F(RealFileSystemTest, StatusAndListing) {
    put(at("file.txt"), "x");
    stdfs::create_directory(fromUtf8(at("sub")));
    std::error_code linkError;
    stdfs::create_directory_symlink(fromUtf8(at("sub")), fromUtf8(at("link-to-sub")), linkError);
    auto& fs = realFileSystem();

    EXPECT_TRUE(fs.status(at("sub")).value_or(Status{}).isDirectory);
    EXPECT_FALSE(fs.status(at("file.txt")).value_or(Status{true}).isDirectory);
    EXPECT_FALSE(fs.status(at("missing")));
    EXPECT_FALSE(fs.linkStatus(at("missing")));
    EXPECT_FALSE(fs.list(at("missing")));
    EXPECT_FALSE(fs.list(at("file.txt")));

    const auto entries = fs.list(dir());
    ASSERT_TRUE(entries);
    auto find = [&](const std::string& name) {
        return std::find_if(entries->begin(), entries->end(),
                            [&](const DirEntry& e) { return e.name == name; });
    };
    EXPECT_EQ(entries->size(), linkError ? 2u : 3u);
    ASSERT_NE(find("file.txt"), entries->end());
    EXPECT_FALSE(find("file.txt")->isDirectory);
    ASSERT_NE(find("sub"), entries->end());
    EXPECT_TRUE(find("sub")->isDirectory);

    if (linkError) GTEST_SKIP() << "no directory links here: " << linkError.message();
    ASSERT_NE(find("link-to-sub"), entries->end());
    EXPECT_FALSE(find("link-to-sub")->isDirectory) << "a link is never a directory in a listing";
    EXPECT_TRUE(fs.status(at("link-to-sub")).value_or(Status{}).isDirectory);
    EXPECT_FALSE(fs.linkStatus(at("link-to-sub")).value_or(Status{true}).isDirectory);
}

TEST_F(RealFileSystemTest, NamesBeyondAsciiSurviveTheSystem) {
    const std::string name =
        "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.txt";
    const std::string path = at(name);
    put(path, "x");
    EXPECT_TRUE(stdfs::exists(fromUtf8(path)));
    EXPECT_EQ(contentOf(realFileSystem(), path), "x");
    const auto entries = realFileSystem().list(dir());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, name);
}

// Paths past the classic limit of 260 characters, absolute and relative.
TEST_F(RealFileSystemTest, LongPathsWorkEverywhere) {
    std::string relative;
    for (int i = 0; i < 6; ++i) relative += (i ? "/" : "") + std::string(50, static_cast<char>('a' + i));
    const std::string deep = at(relative);
    std::error_code ec;
    stdfs::create_directories(fromUtf8(deep), ec);
    ASSERT_FALSE(ec) << ec.message();

    CurrentDirectory here(dir());
    for (const std::string& base : {deep, relative}) {
        ASSERT_GT(base.size() + 10, 260u);
        auto& fs = realFileSystem();
        const std::string path = base + "/long.txt";
        put(path, "first");
        EXPECT_EQ(contentOf(fs, path), "first");
        const auto r = rewrite(path, "second", "first");
        ASSERT_TRUE(r) << describe(r.error());
        EXPECT_EQ(contentOf(fs, path), "second");
        EXPECT_EQ(fs.exists(path), Existence::exists);
        EXPECT_EQ(fs.exists(path + ".~1~"), Existence::missing);
        EXPECT_FALSE(fs.status(path).value_or(Status{true}).isDirectory);
        EXPECT_TRUE(fs.linkStatus(base).value_or(Status{}).isDirectory);
        const auto entries = fs.list(base);
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().name, "long.txt");
        {
            auto file = fs.open(path);
            ASSERT_TRUE(file) << describe(file.error());
            const auto backup = writeBackup(**file, "second");
            ASSERT_TRUE(backup) << describe(backup.error());
            EXPECT_EQ(*backup, path + ".~1~");
        }

        const auto missing = readPath(base + "/missing.txt");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().path, base + "/missing.txt");
        stdfs::remove(fromUtf8(deep + "/long.txt"));
        stdfs::remove(fromUtf8(deep + "/long.txt.~1~"));
    }
}

}  // namespace
}  // namespace kodrena::output

namespace kodrena::output {
namespace {

// What the run does with each listed file: the unfinished rewrite first,
// then the rewrite; the record of the directory stays until finish().
std::string convert(const std::string& path, std::string_view content) {
    auto file = realFileSystem().open(path);
    if (!file) return describe(file.error());
    if (auto resumed = (*file)->resume(false, {}); !resumed) return describe(resumed.error());
    auto written = (*file)->rewrite(NewContent{{}, content}, {});
    return written ? "done" : describe(written.error());
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(fromUtf8(dir))) names.push_back(testing::toUtf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// The files of a directory share one record, made at the first rewrite there
// and gone at the end; what only looks like a record is never used or removed.
TEST_F(RealFileSystemTest, RecordsBesideTheFilesOfADirectory) {
    const std::string inTheWay = "a record of an unfinished rewrite is in the way";
    // A run killed as it wrote its first slot, which goes behind a hole
    // where the second one would be, cut after the slot's first bytes.
    const std::string firstSlotCut =
        std::string(120 + platform::sliceBytes, '\0') + std::string("kodrena rewrite\0\x01\x02", 18);
    const std::string zeros(1000, '\0');
    struct Entry {
        std::string name, content;
        bool ours;  // as this program leaves it: used, and gone at the end
    };
    const struct {
        const char* name;
        std::vector<Entry> present;
        std::string aResult;  // what becomes of a.txt (b.txt is always done)
    } cases[] = {
        {"none there", {}, "done"},
        {"one left empty by a run killed as it made it", {{".~kodrena~", "", true}}, "done"},
        {"one left by a run killed in its first slot", {{".~kodrena~", firstSlotCut, true}}, "done"},
        {"a file of the user's under the directory's record name", {{".~kodrena~", "notes", false}}, "done"},
        {"zeros of the user's under the directory's record name", {{".~kodrena~", zeros, false}}, "done"},
        {"a file of the user's under a file's record name", {{"a.txt.~kodrena~", "notes", false}}, "done"},
        {"zeros of the user's under a file's record name", {{"a.txt.~kodrena~", zeros, false}}, "done"},
        {"both",
         {{".~kodrena~", "notes", false}, {"a.txt.~kodrena~", "more", false}},
         "write " + at("a.txt") + ": " + inTheWay},
    };
    for (const auto& c : cases) {
        for (const auto& name : namesIn(dir())) stdfs::remove(fromUtf8(at(name)));
        put(at("a.txt"), "a");
        put(at("b.txt"), "b");
        std::vector<std::string> want = {"a.txt", "b.txt"};
        for (const auto& [name, content, ours] : c.present) {
            put(at(name), content);
            if (!ours) want.push_back(name);
            // As this program makes them: for nobody else to read.
            if (ours) stdfs::permissions(fromUtf8(at(name)), stdfs::perms::owner_read | stdfs::perms::owner_write);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(convert(at("a.txt"), "new a"), c.aResult) << c.name;
        EXPECT_EQ(convert(at("b.txt"), "new b"), "done") << c.name;
        realFileSystem().finish();
        EXPECT_EQ(namesIn(dir()), want) << c.name;
        EXPECT_EQ(bytes(at("a.txt")), c.aResult == "done" ? "new a" : "a") << c.name;
        EXPECT_EQ(bytes(at("b.txt")), "new b") << c.name;
        for (const auto& [name, content, ours] : c.present) {
            if (!ours) {
                EXPECT_TRUE(bytes(at(name)) == content) << c.name << ": " << name;
            }
        }
    }
}

// A record another run holds open is its own: this run neither uses nor
// removes the directory's, and does not touch a file whose own it is.
TEST_F(RealFileSystemTest, RecordsAnotherRunHoldsAreLeftToIt) {
    put(at("a.txt"), "a");
    put(at("b.txt"), "b");
    auto other = platform::openFile(at("b.txt"));
    ASSERT_TRUE(other);
    auto directoryRecord = platform::createRecord(*other, ".~kodrena~");
    auto fileRecord = platform::createRecord(*other, "b.txt.~kodrena~");
    ASSERT_TRUE(directoryRecord && fileRecord);

    EXPECT_EQ(convert(at("a.txt"), "new a"), "done");
    EXPECT_EQ(convert(at("b.txt"), "new b"),
              "open " + at("b.txt") + ": another run of this program is rewriting it; nothing was changed");
    realFileSystem().finish();
    EXPECT_EQ(bytes(at("a.txt")), "new a");
    EXPECT_EQ(bytes(at("b.txt")), "b");
    EXPECT_EQ(namesIn(dir()), (std::vector<std::string>{".~kodrena~", "a.txt", "b.txt", "b.txt.~kodrena~"}));
}

}  // namespace
}  // namespace kodrena::output
