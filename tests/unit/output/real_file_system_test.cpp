// The system's disk behind the seam, on a temporary directory: what the
// look, the backup and the rewrite make of real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "encoding/cp1250.h"
#include "output/backup.h"
#include "output/look.h"
#include "output/record.h"
#include "output/rewrite.h"
#include "platform/files.h"
#include "platform/system.h"
#include "real_disk.h"

namespace kodrena::output {
namespace {

namespace stdfs = std::filesystem;
using platform::Cause;
using platform::Existence;
using platform::FileError;
using platform::FileOp;
using platform::Kind;
constexpr auto likeFile = platform::File::Readers::likeFile;
using testing::convertPath;
using testing::CurrentDirectory;
using testing::describe;
using testing::fromUtf8;
using testing::HookedDisk;
using testing::openPath;
using testing::RealDisk;
using testing::windowsMessage;

const std::string bom(encoding::utf8BOM);
const std::string recordSuffix = ".~kodrena~";
const std::string notFitting =
    "the record of an unfinished rewrite beside it does not fit this file; nothing was changed";

std::string missingText() { return platform::isWindows ? windowsMessage(2) : std::strerror(ENOENT); }

std::string randomBytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// What text holds: no NUL, and of the other control bytes only those of text.
std::string noNul(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 && std::string_view("\t\n\v\f\r\x1a\x1b").find(c) == std::string_view::npos)
            c = 'z';
    return s;
}

// Hungarian in code page 1250, with the quotes that take three bytes in UTF-8.
std::string ansiText(std::size_t n) {
    std::string text;
    while (text.size() < n) text += "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p \x84\x94\r\n";
    text.resize(n);
    return text;
}

const std::size_t mib = std::size_t{1} << 20;

class RealFileSystemTest : public RealDisk {
protected:
    static std::unique_ptr<platform::File> opened(const std::string& path) {
        auto file = openPath(path);
        EXPECT_TRUE(file) << path << ": " << describe(file.error());
        return file ? std::move(*file) : nullptr;
    }
    // Every byte, read through the seam.
    static std::string readAll(platform::File& file) {
        std::string s(file.stamp().size, '\0');
        auto got = file.read(0, std::span(s.data(), s.size()));
        EXPECT_TRUE(got) << describe(got.error());
        s.resize(got ? *got : 0);
        return s;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : stdfs::directory_iterator(fromUtf8(dir())))
            all.push_back(testing::toUtf8(e.path().filename()));
        std::sort(all.begin(), all.end());
        return all;
    }
    // The records of rewrites beside the files: the directory's and the files' own.
    std::vector<std::string> records() const {
        std::vector<std::string> all = names();
        std::erase_if(all, [](const std::string& n) { return n.find(".~kodrena") == std::string::npos; });
        return all;
    }
    void clear() const {
        for (const auto& name : names()) stdfs::remove_all(fromUtf8(at(name)));
    }
};

TEST_F(RealFileSystemTest, WhatIsReadIsWhatTheFileHolds) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"NUL, CR LF, high bytes", std::string("a\0b\r\n\xff\xfe\x80", 8)},
        {"one buffer exactly", noNul(randomBytes(bufferBytes))},
        // Without a NUL: the look stops at the first one.
        {"larger than one buffer", noNul(randomBytes(bufferBytes + 17))},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = at("round" + std::to_string(i++));
        put(path, c.content);
        auto file = opened(path);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->stamp().size, c.content.size()) << c.name;
        EXPECT_TRUE(readAll(*file) == c.content) << c.name;
        const auto seen = look(*file);
        ASSERT_TRUE(seen) << c.name << ": " << describe(seen.error());
        EXPECT_EQ(seen->held, c.content.size() <= bufferBytes) << c.name;
        if (seen->held) {
            EXPECT_TRUE(seen->bytes == c.content) << c.name;
        }
    }
}

// A new file's parts land where they are put, whatever the order, and can be
// read back before it is named.
TEST_F(RealFileSystemTest, ANewFileHoldsItsPartsWhereTheyArePut) {
    const std::string base = at("parts");
    put(base, "text");
    auto file = opened(base);
    ASSERT_TRUE(file);
    auto made = file->createBeside("parts.~1~", likeFile);
    ASSERT_TRUE(made) << describe(made.error());
    ASSERT_TRUE((*made)->write(3, "text"));
    ASSERT_TRUE((*made)->write(3, ""));
    ASSERT_TRUE((*made)->write(0, bom));
    std::string back(16, '\0');
    const auto got = (*made)->read(0, std::span(back.data(), back.size()));
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(back.substr(0, *got), bom + "text");
    const auto published = (*made)->publish();
    ASSERT_TRUE(published) << describe(published.error());
    EXPECT_EQ(published->second.size, 7u);
    // While it is held no other run of ours may open it (on Windows no other program either).
    made->reset();
    EXPECT_EQ(bytes(base + ".~1~"), bom + "text");
    const auto named = opened(base + ".~1~");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->id(), published->first) << "publish names the very file made";

    // The file's own bytes, copied by the system, behind a part of ours.
    auto copy = file->createBeside("parts.~2~", likeFile);
    ASSERT_TRUE(copy);
    ASSERT_TRUE((*copy)->write(0, bom));
    ASSERT_TRUE((*copy)->copy(*file, 3, 4));
    ASSERT_TRUE((*copy)->publish());
    copy->reset();
    EXPECT_EQ(bytes(base + ".~2~"), bom + "text");
    // A copy of more than the file holds does not pass for one.
    auto tooLong = file->createBeside("parts.~3~", likeFile);
    ASSERT_TRUE(tooLong);
    const auto cut = (*tooLong)->copy(*file, 0, 5);
    ASSERT_FALSE(cut);
    EXPECT_EQ(describe(cut.error()), "read " + base + ": the file could not be read to its end");
}

// Until it is published a new file is not under its name, and one dropped
// unpublished leaves nothing behind (POSIX: not even a temporary).
TEST_F(RealFileSystemTest, ANewFileShowsOnlyWhenPublished) {
    const std::string path = at("f.txt");
    put(path, "content");
    auto file = opened(path);
    ASSERT_TRUE(file);
    for (const bool publish : {false, true}) {
        {
            auto made = file->createBeside("f.txt.~1~", likeFile);
            ASSERT_TRUE(made) << describe(made.error());
            ASSERT_TRUE((*made)->write(0, "copy"));
            EXPECT_EQ(file->existsBeside("f.txt.~1~"), Existence::missing) << publish;
            EXPECT_FALSE(there(path + ".~1~")) << publish;
            if (!platform::isWindows) {
                EXPECT_EQ(names(), std::vector<std::string>{"f.txt"}) << publish;
            }
            if (publish) {
                ASSERT_TRUE((*made)->publish());
            }
        }
        if (publish) {
            EXPECT_EQ(names(), (std::vector<std::string>{"f.txt", "f.txt.~1~"}));
            EXPECT_EQ(bytes(path + ".~1~"), "copy");
        } else {
            EXPECT_EQ(names(), std::vector<std::string>{"f.txt"}) << "a dropped file leaves nothing";
        }
    }
}

TEST_F(RealFileSystemTest, PublishNeverReplacesAnEntry) {
    put(at("taken"), "the file");
    put(at("taken.~1~"), "keep me");
    stdfs::create_directory(fromUtf8(at("taken.~2~")));
    std::error_code ec;
    stdfs::create_symlink(fromUtf8(at("nowhere")), fromUtf8(at("taken.~3~")), ec);
    const bool links = !ec;
    auto file = opened(at("taken"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->existsBeside("taken.~2~"), Existence::exists);
    if (links) {
        EXPECT_EQ(file->existsBeside("taken.~3~"), Existence::missing) << "a dangling link is a free name";
    }
    for (const std::string name : {"taken.~1~", "taken.~2~", "taken.~3~"}) {
        if (name == "taken.~3~" && !links) continue;
        auto made = file->createBeside(name, likeFile);
        ASSERT_TRUE(made) << name << ": " << describe(made.error());
        ASSERT_TRUE((*made)->write(0, "new"));
        const auto r = (*made)->publish();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().cause, Cause::nameTaken) << name;
        EXPECT_EQ(r.error().op, FileOp::open) << name;
        EXPECT_EQ(r.error().path, at(name));
    }
    EXPECT_EQ(bytes(at("taken.~1~")), "keep me");
    EXPECT_TRUE(stdfs::is_directory(fromUtf8(at("taken.~2~"))));
    EXPECT_FALSE(there(at("nowhere"))) << "the link is never followed";
    // The backup passes over every name taken, the free-looking link included.
    const auto seen = look(*file);
    ASSERT_TRUE(seen);
    const auto backup = writeBackup(*file, *seen);
    ASSERT_TRUE(backup) << describe(backup.error());
    EXPECT_EQ(backup->name, links ? "taken.~4~" : "taken.~3~");
    EXPECT_EQ(bytes(at(backup->name)), "the file");
}

struct Rewritten {
    const char* name;
    std::string original;
    std::string_view prefix;
    bool decode;
};

// The rewrite writes the conversion over the file from a copy of the
// original: the bytes held, the backup, or a copy inside its record. Sizes
// around one buffer and many buffers; every byte growing to three.
TEST_F(RealFileSystemTest, RewriteWritesTheConversion) {
    const Rewritten cases[] = {
        {"empty, nothing before it", "", {}, false},
        {"empty, the mark", "", bom, false},
        {"UTF-8, the mark", "\xC3\xA9 UTF-8", bom, false},
        {"ANSI, small", ansiText(100), bom, true},
        {"ANSI, without the mark", ansiText(100), {}, true},
        {"ANSI, one buffer", ansiText(bufferBytes), bom, true},
        {"ANSI, a buffer and a byte", ansiText(bufferBytes + 1), {}, true},
        {"ANSI, many buffers", ansiText(5 * mib - 3), bom, true},
        // The output runs furthest ahead of the input, behind the longest prefix.
        {"all three-byte characters", std::string(3 * bufferBytes, '\x84'), "12345678", true},
        {"random bytes", noNul(randomBytes(mib + 12345)), bom, true},
        {"many buffers, copied behind the mark", ansiText(3 * mib + 17), bom, false},
    };
    for (const bool withBackup : {true, false}) {
        for (const auto& c : cases) {
            const std::string label = std::string(c.name) + (withBackup ? ", backup" : ", no backup");
            clear();
            const std::string path = at("f.txt");
            put(path, c.original);
            auto file = opened(path);
            ASSERT_TRUE(file) << label;
            const auto seen = look(*file);
            ASSERT_TRUE(seen) << label << ": " << describe(seen.error());
            if (c.decode) {
                ASSERT_EQ(seen->encoding, encoding::Encoding::ANSI) << label;
            }
            std::optional<Backup> backup;
            if (withBackup) {
                auto made = writeBackup(*file, *seen);
                ASSERT_TRUE(made) << label << ": " << describe(made.error());
                backup = *made;
            }
            Journal journal;
            const auto r = rewrite(journal, *file, *seen, Conversion{c.prefix, c.decode}, backup);
            ASSERT_TRUE(r) << label << ": " << describe(r.error());
            journal.leave();
            const std::string expected =
                c.decode ? encoding::decodeCP1250(c.original, c.prefix) : std::string(c.prefix) + c.original;
            EXPECT_TRUE(bytes(path) == expected) << label;
            if (withBackup) {
                EXPECT_TRUE(bytes(path + ".~1~") == c.original) << label;
            }
            const std::vector<std::string> left = withBackup ? std::vector<std::string>{"f.txt", "f.txt.~1~"}
                                                             : std::vector<std::string>{"f.txt"};
            EXPECT_EQ(names(), left) << label << ": the record is gone";
        }
    }
}

// Bytes that no longer give the length measured by the look (a copy that
// is not what was read) are not left in the file: it is put back.
TEST_F(RealFileSystemTest, AConversionThatMissesItsMeasureIsPutBack) {
    const std::string path = at("notes.txt");
    for (const std::size_t size : {std::size_t{100000}, 3 * mib}) {
        const std::string original = ansiText(size);
        const std::size_t measured = encoding::decodeCP1250(original).size();
        for (const std::size_t claimed : {measured + 1, measured - 1, measured + 70000, measured - 70000}) {
            for (const bool withBackup : {true, false}) {
                const std::string label =
                    std::to_string(size) + " as " + std::to_string(claimed) + (withBackup ? ", backup" : "");
                clear();
                put(path, original);
                auto file = opened(path);
                ASSERT_TRUE(file) << label;
                auto seen = look(*file);
                ASSERT_TRUE(seen) << label;
                ASSERT_EQ(seen->decodedSize, measured) << label;
                seen->decodedSize = claimed;
                std::optional<Backup> backup;
                if (withBackup) backup = writeBackup(*file, *seen).value();
                Journal journal;
                const auto r = rewrite(journal, *file, *seen, Conversion{bom, true}, backup);
                ASSERT_FALSE(r) << label;
                EXPECT_EQ(r.error().cause, Cause::copyChanged) << label << ": " << describe(r.error());
                EXPECT_TRUE(bytes(path) == original) << label;
                journal.leave();
                EXPECT_EQ(records(), std::vector<std::string>{}) << label;
            }
        }
    }
}

// Another program cuts a large file short after it was opened: neither the
// look, nor the copy to its backup, nor the rewrite may take what is left
// for the file's content.
TEST_F(RealFileSystemTest, AFileCutShortAfterItWasOpenedIsLeftAsItIs) {
    const std::string original(std::size_t{2} << 20, '\xE9');
    const std::string path = at("cut.txt");
    const std::string cutShort = "read " + path + ": the file could not be read to its end";
    put(path, original);
    {
        auto file = opened(path);
        ASSERT_TRUE(file);
        stdfs::resize_file(fromUtf8(path), original.size() / 2);
        // Not taken for a sparse file either: that is "bináris (kihagyva)", not what happened.
        const auto seen = look(*file);
        EXPECT_FALSE(seen) << (seen && seen->binary ? "taken for a sparse file: binary" : "");
        if (!seen) {
            EXPECT_EQ(describe(seen.error()), cutShort);
        }
    }
    put(path, original);
    auto file = opened(path);
    ASSERT_TRUE(file);
    const auto seen = look(*file);
    ASSERT_TRUE(seen);
    stdfs::resize_file(fromUtf8(path), original.size() / 2);
    const auto backup = writeBackup(*file, *seen);
    ASSERT_FALSE(backup);
    EXPECT_EQ(describe(backup.error()), cutShort);
    EXPECT_EQ(names(), std::vector<std::string>{"cut.txt"}) << "no part copy stays";
    Journal journal;
    const auto r = rewrite(journal, *file, *seen, Conversion{bom, true}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), cutShort);
    journal.leave();
    EXPECT_EQ(names(), std::vector<std::string>{"cut.txt"}) << "no record stays";
    EXPECT_TRUE(bytes(path) == original.substr(0, original.size() / 2));
}

// Between the look and the rewrite the name comes to mean another file, or
// none, or its directory is renamed: only the file that was read is
// written, and only in the directory that held it.
TEST_F(RealFileSystemTest, RewriteReachesOnlyTheFileThatWasRead) {
    if (platform::isWindows) {
        // Windows holds an open file: it cannot be renamed or removed meanwhile.
        put(at("held.txt"), "read");
        auto file = opened(at("held.txt"));
        std::error_code ec;
        stdfs::rename(fromUtf8(at("held.txt")), fromUtf8(at("moved.txt")), ec);
        EXPECT_TRUE(ec) << "an opened file was renamed";
        return;
    }
    // The name no longer leads to the file: that shows as it is opened for writing.
    const std::string replaced = "the file was replaced during the run; nothing was written";
    const struct {
        const char* name;
        bool replace;          // something else under the name afterwards
        bool wholeDirectory;   // the directory is moved, not the file
        std::string expected;  // the rewrite's result
    } cases[] = {
        {"renamed, another file under its name", true, false, replaced},
        {"renamed, nothing under its name", false, false, replaced},
        {"its directory renamed, another in its place", true, true, ""},
        {"its directory renamed", false, true, ""},
    };
    int row = 0;
    for (const auto& c : cases) {
        // A directory of its own: see ADirectoryMadeAnewIsReachedAnew.
        const std::string d = std::string("d").append(std::to_string(row++));
        stdfs::create_directory(fromUtf8(at(d)));
        const std::string path = at(d + "/f.txt");
        put(path, "\xE9 read");
        auto file = opened(path);
        ASSERT_TRUE(file) << c.name;
        const auto seen = look(*file);
        ASSERT_TRUE(seen) << c.name;
        const std::string moved = c.wholeDirectory ? at(d + "-moved/f.txt") : at(d + "/moved.txt");
        stdfs::rename(fromUtf8(c.wholeDirectory ? at(d) : path),
                      fromUtf8(c.wholeDirectory ? at(d + "-moved") : moved));
        if (c.replace) {
            stdfs::create_directories(fromUtf8(at(d)));
            put(path, "someone else's");
        }
        const auto backup = writeBackup(*file, *seen);
        ASSERT_TRUE(backup) << c.name << ": " << describe(backup.error());
        const std::string backupPath = c.wholeDirectory ? at(d + "-moved/f.txt.~1~") : at(d + "/f.txt.~1~");
        EXPECT_EQ(bytes(backupPath), "\xE9 read")
            << c.name << ": the backup goes into the directory that held the file";
        Journal journal;
        const auto r = rewrite(journal, *file, *seen, Conversion{bom, true}, *backup);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << describe(r.error());
            EXPECT_EQ(bytes(moved), bom + "\xC3\xA9 read") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(describe(r.error()), std::string("open ").append(path).append(": ").append(c.expected))
                << c.name;
            EXPECT_EQ(bytes(moved), "\xE9 read") << c.name;
        }
        if (c.replace) {
            EXPECT_EQ(bytes(path), "someone else's") << c.name;
        } else if (!c.wholeDirectory) {
            EXPECT_FALSE(there(path)) << c.name << ": a rewrite never creates a file";
        }
        if (c.wholeDirectory && c.replace) {
            EXPECT_FALSE(there(at(d + "/f.txt.~1~"))) << c.name;
        }
    }
}

// A run reaches each directory once, from its path's start, and keeps it: one
// removed and made anew under the same path meanwhile is not taken for the
// one that was reached (nothing listed in the old is looked for in the new),
// and the next run reaches the new one.
TEST_F(RealFileSystemTest, ADirectoryMadeAnewIsReachedByTheNextRun) {
    if (platform::isWindows) GTEST_SKIP() << "Windows removes no directory held open";
    auto& disk = platform::systemDisk();
    const std::string d = at("d");
    stdfs::create_directory(fromUtf8(d));
    put(d + "/old.txt", "old");
    ASSERT_TRUE(openPath(d + "/old.txt"));
    ASSERT_EQ(disk.list(d).value().entries.size(), 1u);
    stdfs::remove_all(fromUtf8(d));
    stdfs::create_directory(fromUtf8(d));
    put(d + "/new.txt", "new");
    const auto kept = disk.list(d);
    EXPECT_TRUE(!kept || kept->entries.empty()) << "the directory reached is the one removed";
    EXPECT_FALSE(openPath(d + "/new.txt"));

    testing::forgetDirectories();  // the next run
    const auto listing = disk.list(d);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries.front().name, "new.txt");
    EXPECT_EQ(convertPath(d + "/new.txt"), "done");
    EXPECT_EQ(bytes(d + "/new.txt"), bom + "new");
}

// A link put in the file's place after it was read leads the rewrite nowhere.
TEST_F(RealFileSystemTest, RewriteDoesNotFollowALinkSwappedIn) {
    if (platform::isWindows) GTEST_SKIP() << "Windows holds an open file: nothing can be put in its place";
    const std::string path = at("swapped.txt");
    const std::string target = at("elsewhere.txt");
    put(path, "\xE9 read");
    put(target, "not to be touched");
    auto file = opened(path);
    ASSERT_TRUE(file);
    const auto seen = look(*file);
    ASSERT_TRUE(seen);
    stdfs::remove(fromUtf8(path));
    std::error_code ec;
    stdfs::create_symlink(fromUtf8(target), fromUtf8(path), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const auto backup = writeBackup(*file, *seen);
    ASSERT_TRUE(backup) << "the backup still goes beside the listed name";
    EXPECT_EQ(bytes(path + ".~1~"), "\xE9 read");
    Journal journal;
    const auto r = rewrite(journal, *file, *seen, Conversion{bom, true}, *backup);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), std::string("open ").append(path).append(
                                       ": the file was replaced during the run; nothing was written"));
    EXPECT_EQ(bytes(target), "not to be touched");
}

// A rewrite that made a new file and renamed it over the old one would cut
// the hard link, lose the mode and give the file another identity.
TEST_F(RealFileSystemTest, RewriteKeepsTheSameFile) {
    const std::string path = at("linked.txt");
    const std::string other = at("other-name.txt");
    put(path, "old \xE9");
    std::error_code ec;
    stdfs::create_hard_link(fromUtf8(path), fromUtf8(other), ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    stdfs::permissions(fromUtf8(path),
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    const auto permsBefore = stdfs::status(fromUtf8(path)).permissions();
    const platform::FileId id = opened(path)->id();

    for (const auto& [content, expected] :
         {std::pair<std::string, std::string>{"old \xE9", bom + "old \xC3\xA9"}, {"plain", bom + "plain"}}) {
        put(other, content);
        EXPECT_EQ(convertPath(path, false), "done") << content;
        EXPECT_EQ(bytes(other), expected) << "the other link sees the new content";
    }
    EXPECT_TRUE(stdfs::equivalent(fromUtf8(path), fromUtf8(other)));
    EXPECT_EQ(stdfs::status(fromUtf8(path)).permissions(), permsBefore);
    EXPECT_EQ(opened(path)->id(), id);
}

TEST_F(RealFileSystemTest, ErrorTextsShowThePathAsGiven) {
    // Not cleaned, not made absolute: exactly the text handed over.
    const std::string missing = dir() + "/./nothing-here.txt";
    const auto read = openPath(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(describe(read.error()), "open " + missing + ": " + missingText());

    const std::string inMissingDir = at("no-such-dir") + "/x";
    const auto opened = openPath(inMissingDir);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().op, FileOp::open);
    EXPECT_EQ(opened.error().path, inMissingDir);
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_NE(opened.error().message.back(), '\n');
}

TEST_F(RealFileSystemTest, ADirectoryIsNeverOpenedAsAFile) {
    const std::string path = at("a-directory");
    stdfs::create_directory(fromUtf8(path));
    for (const std::string& p : {path, path + "/", path + "/."}) {
        const auto r = openPath(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(describe(r.error()),
                  "read " + p + ": " + (platform::isWindows ? "is a directory" : std::strerror(EISDIR)));
    }
    EXPECT_TRUE(stdfs::is_directory(fromUtf8(path)));
}

TEST_F(RealFileSystemTest, RewriteOfAReadOnlyFileFailsAtOpenUntouched) {
    const std::string path = at("read-only.txt");
    put(path, "precious \xE9");
    makeReadOnly(path);
    if (canWriteAnyway(path)) GTEST_SKIP() << "this user may write read-only files (see posix_files_test)";
    EXPECT_EQ(convertPath(path, false),
              "open " + path + ": " + (platform::isWindows ? windowsMessage(5) : std::strerror(EACCES)));
    EXPECT_EQ(bytes(path), "precious \xE9");
    EXPECT_EQ(names(), std::vector<std::string>{"read-only.txt"});
}

TEST_F(RealFileSystemTest, ExistsAnswers) {
    const std::string file = at("file.txt");
    put(file, "x");
    stdfs::create_directory(fromUtf8(at("dir")));
    const struct {
        const char* name;
        std::string sibling;  // beside file.txt
        Existence expected;
    } cases[] = {
        {"file", "file.txt", Existence::exists},
        {"directory", "dir", Existence::exists},
        {"missing", "missing.~1~", Existence::missing},
        {"missing directory on the way", "nodir/x.~1~", Existence::missing},
        {"a file on the way", "file.txt/x.~1~", Existence::missing},
    };
    auto opened = openPath(file);
    ASSERT_TRUE(opened);
    for (const auto& c : cases) {
        // A name with a separator is no sibling the run asks for; Wine calls it not allowed.
        if (platform::isWindows && c.sibling.find('/') != std::string::npos) continue;
        EXPECT_EQ(platform::systemDisk().exists(at(c.sibling)), c.expected) << c.name;
        EXPECT_EQ((*opened)->existsBeside(c.sibling), c.expected) << c.name << ", beside";
    }
    // Windows answers this per file system (Wine: not found); POSIX says so.
    if (!platform::isWindows) {
        EXPECT_EQ(platform::systemDisk().exists(at(std::string(300, 'n'))), Existence::badName);
        EXPECT_EQ((*opened)->existsBeside(std::string(300, 'n')), Existence::badName);
    }
}

TEST_F(RealFileSystemTest, BackupNamesOnDisk) {
    const std::string path = at("notes.txt");
    put(path, "content");
    put(path + ".~1~", "first");
    EXPECT_EQ(createBackupPath(path, platform::systemDisk()).value_or(""), path + ".~2~");
    auto file = openPath(path);
    ASSERT_TRUE(file);
    const auto seen = look(**file);
    ASSERT_TRUE(seen);
    const auto made = writeBackup(**file, *seen);
    ASSERT_TRUE(made) << describe(made.error());
    EXPECT_EQ(made->name, "notes.txt.~2~");
    EXPECT_EQ(bytes(path + ".~2~"), "content");
    EXPECT_EQ(bytes(path + ".~1~"), "first");
    auto backup = openPath(path + ".~2~");
    ASSERT_TRUE(backup);
    EXPECT_EQ((*backup)->id(), made->id) << "the backup as the record will name it";
    EXPECT_EQ((*backup)->stamp(), made->stamp);
    EXPECT_EQ(createBackupPath(path, platform::systemDisk()).value_or(""), path + ".~3~");

    // A name at the file system's limit, which the suffix takes past it.
    const std::string longName = at(std::string(253, 'n'));
    put(longName, "x");
    auto longFile = openPath(longName);
    ASSERT_TRUE(longFile);
    const auto longSeen = look(**longFile);
    ASSERT_TRUE(longSeen);
    const auto none = writeBackup(**longFile, *longSeen);
    ASSERT_FALSE(none) << "a name the file system cannot hold ends the search at once";
    // Wine answers such a name as missing: the create then says so.
    if (!platform::isWindows) {
        EXPECT_EQ(describe(none.error()),
                  "open " + longName + ".~1~: the backup name is too long or not allowed on this file system");
    }
}

TEST_F(RealFileSystemTest, KindsAndListing) {
    put(at("file.txt"), "x");
    stdfs::create_directory(fromUtf8(at("sub")));
    std::error_code linkError;
    stdfs::create_directory_symlink(fromUtf8(at("sub")), fromUtf8(at("link-to-sub")), linkError);
    auto& disk = platform::systemDisk();

    EXPECT_EQ(disk.kind(at("sub"), true), Kind::directory);
    EXPECT_EQ(disk.kind(at("file.txt"), true), Kind::file);
    EXPECT_EQ(disk.kind(at("missing"), true), std::nullopt);
    EXPECT_EQ(disk.kind(at("missing"), false), std::nullopt);
    EXPECT_FALSE(disk.list(at("missing")));
    EXPECT_FALSE(disk.list(at("file.txt")));

    const auto listing = disk.list(dir());
    ASSERT_TRUE(listing);
    const auto& entries = listing->entries;
    auto find = [&](const std::string& name) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const platform::Entry& e) { return e.name == name; });
    };
    EXPECT_EQ(entries.size(), linkError ? 2u : 3u);
    ASSERT_NE(find("file.txt"), entries.end());
    EXPECT_EQ(find("file.txt")->kind, Kind::file);
    ASSERT_NE(find("sub"), entries.end());
    EXPECT_EQ(find("sub")->kind, Kind::directory);
    EXPECT_NE(disk.list(at("sub")).value().id, listing->id);

    if (linkError) GTEST_SKIP() << "no directory links here: " << linkError.message();
    ASSERT_NE(find("link-to-sub"), entries.end());
    EXPECT_EQ(find("link-to-sub")->kind, Kind::link) << "a link is never a directory in a listing";
    EXPECT_EQ(disk.kind(at("link-to-sub"), true), Kind::directory);
    EXPECT_EQ(disk.kind(at("link-to-sub"), false), Kind::link);
    // What lets a walk notice that it goes round.
    EXPECT_EQ(disk.list(at("link-to-sub")).value().id, disk.list(at("sub")).value().id);
}

TEST_F(RealFileSystemTest, NamesBeyondAsciiSurviveTheSystem) {
    const std::string name =
        "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.txt";
    const std::string path = at(name);
    put(path, "x\xE9");
    EXPECT_TRUE(stdfs::exists(fromUtf8(path)));
    auto file = opened(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), name);
    EXPECT_EQ(readAll(*file), "x\xE9");
    const auto listing = platform::systemDisk().list(dir());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries.front().name, name);
    file.reset();
    EXPECT_EQ(convertPath(path), "done");
    EXPECT_EQ(bytes(path + ".~1~"), "x\xE9");
}

// Paths past the classic limit of 260 characters, absolute and relative,
// and a name near the file systems' limit of 255, whose record gets a short
// name of its own.
TEST_F(RealFileSystemTest, LongPathsAndNamesWorkEverywhere) {
    std::string relative;
    for (int i = 0; i < 6; ++i) relative.append(i ? "/" : "").append(50, static_cast<char>('a' + i));
    const std::string deep = at(relative);
    std::error_code ec;
    stdfs::create_directories(fromUtf8(deep), ec);
    ASSERT_FALSE(ec) << ec.message();

    CurrentDirectory here(dir());
    auto& disk = platform::systemDisk();
    for (const std::string& base : {deep, relative}) {
        ASSERT_GT(base.size() + 10, 260u);
        const std::string path = base + "/long.txt";
        put(path, "first \xE9");
        EXPECT_EQ(convertPath(path), "done") << base;
        EXPECT_EQ(bytes(path), bom + "first \xC3\xA9");
        EXPECT_EQ(bytes(path + ".~1~"), "first \xE9");
        EXPECT_EQ(disk.exists(path), Existence::exists);
        EXPECT_EQ(disk.exists(path + ".~2~"), Existence::missing);
        EXPECT_EQ(disk.kind(path, true), Kind::file);
        EXPECT_EQ(disk.kind(base, false), Kind::directory);
        const auto listing = disk.list(base);
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->entries.size(), 2u);

        const auto missing = openPath(base + "/missing.txt");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().path, base + "/missing.txt");
        stdfs::remove(fromUtf8(deep + "/long.txt"));
        stdfs::remove(fromUtf8(deep + "/long.txt.~1~"));
    }

    const std::string longName = std::string(250, 'n');
    put(at(longName), "\xE9");
    for (const bool backup : {false, true}) {
        EXPECT_EQ(convertPath(at(longName), backup), "done") << backup;
        put(at(longName), "\xE9");
    }
    EXPECT_EQ(names(), (std::vector<std::string>{std::string(50, 'a'), longName, longName + ".~1~"}))
        << "no record is left";
}

// What lies under a record's name and is not a record this run may use or
// complete is never used and never removed: under the directory's name the
// files get records of their own; under a file's own name that file is
// reported and left as it is. The next file is done as ever.
TEST_F(RealFileSystemTest, WhatOnlyLooksLikeARecordIsLeftAlone) {
    const std::string outdated("kodrena rewrite\0\x01\x02", 18);
    const std::string earlier =
        "the record of an unfinished rewrite beside it was left by an earlier version of this program, which "
        "this "
        "one does not complete; nothing was changed";
    const struct {
        const char* name;
        std::string entry;                  // beside a.txt and b.txt
        std::optional<std::string> record;  // what it holds; nullopt: a directory
        std::string result;                 // of a.txt
    } cases[] = {
        {"an empty file under a file's name", "a.txt.~kodrena~", "",
         "read " + at("a.txt") + ": " + notFitting},
        {"a file of the user's under a file's name", "a.txt.~kodrena~", "notes",
         "read " + at("a.txt") + ": " + notFitting},
        {"zeros under a file's name", "a.txt.~kodrena~", std::string(5000, '\0'),
         "read " + at("a.txt") + ": " + notFitting},
        {"an earlier version's record under a file's name", "a.txt.~kodrena~", outdated,
         "read " + at("a.txt") + ": " + earlier},
        {"a directory under a file's name", "a.txt.~kodrena~", std::nullopt,
         "open " + at("a.txt.~kodrena~") + ": not a regular file"},
        {"an empty file under the directory's name", ".~kodrena~", "", "done"},
        {"a file of the user's under the directory's name", ".~kodrena~", "notes", "done"},
        {"zeros under the directory's name", ".~kodrena~", std::string(5000, '\0'), "done"},
        {"a directory under the directory's name", ".~kodrena~", std::nullopt, "done"},
    };
    for (const auto& c : cases) {
        if (platform::isWindows && !c.record) continue;
        clear();
        put(at("a.txt"), "\xE9");
        put(at("b.txt"), "\xE9");
        if (c.record)
            put(at(c.entry), *c.record);
        else
            stdfs::create_directory(fromUtf8(at(c.entry)));
        {
            Journal journal;
            EXPECT_EQ(convertPath(journal, at("a.txt")), c.result) << c.name;
            EXPECT_EQ(convertPath(journal, at("b.txt")), "done") << c.name;
        }
        EXPECT_EQ(bytes(at("a.txt")), c.result == "done" ? bom + "\xC3\xA9" : "\xE9") << c.name;
        EXPECT_EQ(bytes(at("b.txt")), bom + "\xC3\xA9") << c.name;
        EXPECT_EQ(records(), std::vector<std::string>{c.entry}) << c.name;
        if (c.record)
            EXPECT_TRUE(bytes(at(c.entry)) == *c.record) << c.name;
        else
            EXPECT_TRUE(stdfs::is_directory(fromUtf8(at(c.entry)))) << c.name;
    }
    // Nor does a rewrite ever publish a file's own record over such a file.
    clear();
    put(at("a.txt"), "\xE9");
    put(at(".~kodrena~"), "notes");
    put(at("a.txt.~kodrena~"), "more notes");
    auto file = opened(at("a.txt"));
    ASSERT_TRUE(file);
    const auto seen = look(*file);
    ASSERT_TRUE(seen);
    Journal journal;
    const auto r = rewrite(journal, *file, *seen, Conversion{bom, true}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()),
              "write " + at("a.txt") + ": a record of an unfinished rewrite is in the way");
    EXPECT_EQ(bytes(at("a.txt")), "\xE9");
    EXPECT_EQ(bytes(at(".~kodrena~")), "notes");
    EXPECT_EQ(bytes(at("a.txt.~kodrena~")), "more notes");
}

// The records another run holds open are its own: this run neither uses nor
// removes the directory's, and leaves a file whose own record it is alone.
TEST_F(RealFileSystemTest, RecordsAnotherRunHoldsAreLeftToIt) {
    put(at("a.txt"), "\xE9");
    put(at("b.txt"), "\xE9");
    auto other = opened(at("b.txt"));
    ASSERT_TRUE(other);
    // Made as the run makes records.
    constexpr auto onlyUs = platform::File::Readers::onlyUs;
    // One after the other, as the run makes them (on Windows each is filled under one temporary name).
    auto directoryRecord = other->createBeside(".~kodrena~", onlyUs);
    ASSERT_TRUE(directoryRecord && (*directoryRecord)->publish());
    auto fileRecord = other->createBeside("b.txt.~kodrena~", onlyUs);
    ASSERT_TRUE(fileRecord && (*fileRecord)->publish());
    {
        Journal journal;
        EXPECT_EQ(convertPath(journal, at("a.txt")), "done");
        EXPECT_EQ(convertPath(journal, at("b.txt")),
                  "open " + at("b.txt.~kodrena~") +
                      ": another run of this program is rewriting it; nothing was changed");
    }
    EXPECT_EQ(bytes(at("a.txt")), bom + "\xC3\xA9");
    EXPECT_EQ(bytes(at("b.txt")), "\xE9");
    EXPECT_EQ(names(),
              (std::vector<std::string>{".~kodrena~", "a.txt", "a.txt.~1~", "b.txt", "b.txt.~kodrena~"}));
}

// A run killed at any call of a conversion, from the open to the end of its
// journal: the next run finds the file as it was (and converts it) or named
// by a record (and completes it), never anything else, and no record stays.
// With and without the directory's record to take turns in.
TEST_F(RealFileSystemTest, ARunKilledAtAnyCallIsCompletedByTheNextRun) {
    const struct {
        const char* name;
        std::string original;
    } sizes[] = {
        {"held", ansiText(1000)},
        {"larger than a buffer", ansiText(bufferBytes + bufferBytes / 2)},
    };
    for (const bool shared : {true, false}) {
        for (const bool withBackup : {true, false}) {
            for (const auto& c : sizes) {
                const std::string expected = encoding::decodeCP1250(c.original, bom);
                for (int killAt = 1;; ++killAt) {
                    const std::string label = std::string(c.name) + (withBackup ? ", backup" : "") +
                                              (shared ? "" : ", own record") + ", killed at call " +
                                              std::to_string(killAt);
                    clear();
                    put(at("a.txt"), c.original);
                    // The directory's record name taken by a file of the user's.
                    if (!shared) put(at(".~kodrena~"), "notes");
                    int calls = 0;
                    std::string killedAt;
                    {
                        HookedDisk disk([&](const std::string& call, const std::string& path) {
                            if (++calls == killAt) killedAt = call + " " + path;
                            return calls < killAt;
                        });
                        Journal journal;
                        const std::string first = convertPath(journal, at("a.txt"), withBackup, disk);
                        journal.leave();
                        if (killedAt.empty()) {
                            EXPECT_EQ(first, "done") << label;
                            EXPECT_TRUE(bytes(at("a.txt")) == expected) << label;
                            EXPECT_GT(killAt, 10) << label << ": the kills reached no call of the rewrite";
                            break;
                        }
                    }
                    SCOPED_TRACE(label + " (" + killedAt + ")");
                    const std::vector<std::string> left = records();
                    const std::string now = bytes(at("a.txt"));
                    const bool whole = now == expected, untouched = now == c.original;
                    const std::string next = convertPath(at("a.txt"), withBackup);
                    // Whole, it may still be named by a record, which converts it again to the same bytes.
                    if (whole) {
                        EXPECT_TRUE(next == "none" || next == "resumed") << next;
                    } else if (untouched) {
                        EXPECT_TRUE(next == "done" || next == "resumed") << next;
                    } else {
                        EXPECT_EQ(next, "resumed") << "part new: " << ::testing::PrintToString(left);
                    }
                    EXPECT_TRUE(bytes(at("a.txt")) == expected);
                    EXPECT_EQ(records(),
                              shared ? std::vector<std::string>{} : std::vector<std::string>{".~kodrena~"})
                        << ::testing::PrintToString(left) << " were left";
                    for (const auto& name : names()) {
                        if (name.find(".~kodrena") == std::string::npos && name != "a.txt") {
                            EXPECT_TRUE(bytes(at(name)) == c.original) << name;
                        }
                    }
                }
            }
        }
    }
}

// A record outlives its file: one left for a file that was deleted since is
// not completed into a new file of the same name, even where the system
// hands that file the old one's number and it has a size the rewrite could
// have left; the birth tells them apart. The directory's record names files
// by number, so such a file is refused beside either record, and the record
// stays.
TEST_F(RealFileSystemTest, ARecordThatOutlivesItsFileIsNotCompletedIntoAnother) {
    const std::string path = at("a.txt");
    const std::string old = ansiText(1000), fresh = std::string("fresh \xE9").append(old, 7);
    for (const bool shared : {true, false}) {
        const std::string label = shared ? "the directory's record" : "the file's own record";
        const std::string record = at(shared ? ".~kodrena~" : "a.txt.~kodrena~");
        clear();
        if (!shared) put(at(".~kodrena~"), "notes");
        put(path, old);
        {
            // Stopped as it opens the file for writing: its record left naming it.
            bool stopped = false;
            HookedDisk disk([&](const std::string& call, const std::string&) {
                stopped = stopped || call == "openForWriting";
                return !stopped;
            });
            EXPECT_NE(convertPath(path, true, disk), "done") << label;
        }
        ASSERT_TRUE(there(record)) << label;
        ASSERT_EQ(bytes(path), old) << label;
        const std::string kept = bytes(record);

        stdfs::remove(fromUtf8(path));
        put(path, fresh);
        const platform::FileId id = opened(path)->id();
        // The record as if the system had handed the new file the old one's
        // number: all but the birth is the new file's.
        detail::Read read = detail::decode(kept);
        ASSERT_EQ(read.layout, detail::Layout::whole) << label;
        const std::uint64_t oldBirth = read.record.file.birth;
        read.record.file = {id.volume, id.index, oldBirth};
        const auto forge = [&](const detail::Record& r) {
            put(record, detail::encode(r) + kept.substr(detail::copyOffset));
        };
        forge(read.record);
        if (id.birth == 0 || id.birth == oldBirth) GTEST_SKIP() << "no birth times on this file system";

        EXPECT_EQ(convertPath(path), std::string("read ").append(path).append(": ").append(notFitting))
            << label;
        EXPECT_TRUE(bytes(path) == fresh) << label;
        EXPECT_TRUE(there(record)) << label;
        // The same record with the new file's birth is believed: the birth decided.
        put(path, fresh);
        const platform::FileId again = opened(path)->id();
        read.record.file = again;
        forge(read.record);
        EXPECT_EQ(convertPath(path), "resumed") << label;
        EXPECT_TRUE(bytes(path) == encoding::decodeCP1250(old, bom))
            << label << ": completed from the old copy";
    }
}

// A dry run reports a record it can complete and changes nothing; the real
// run then completes it.
TEST_F(RealFileSystemTest, ADryRunLeavesARecordForARealRun) {
    const std::string path = at("a.txt");
    put(path, "\xE9");
    {
        bool stopped = false;
        HookedDisk disk([&](const std::string& call, const std::string&) {
            stopped = stopped || call == "write";
            return !stopped;
        });
        EXPECT_NE(convertPath(path, false, disk), "done");
    }
    const std::vector<std::string> left = records();
    ASSERT_FALSE(left.empty());
    const std::string before = bytes(path);
    auto file = opened(path);
    ASSERT_TRUE(file);
    {
        Journal journal;
        const auto pending = resume(journal, *file, true);
        ASSERT_TRUE(pending) << describe(pending.error());
        EXPECT_EQ(*pending, Resumed::pending);
    }
    EXPECT_EQ(bytes(path), before);
    EXPECT_EQ(records(), left);
    Journal journal;
    const auto finished = resume(journal, *file, false);
    ASSERT_TRUE(finished) << describe(finished.error());
    EXPECT_EQ(*finished, Resumed::finished);
    journal.leave();
    EXPECT_EQ(bytes(path), bom + "\xC3\xA9");
    EXPECT_EQ(records(), std::vector<std::string>{});
}

// NewFile::remove takes back only its own name: what another program put
// under it meanwhile stays.
TEST_F(RealFileSystemTest, ANewFileTakesBackOnlyItsOwnName) {
    put(at("f.txt"), "x");
    auto file = opened(at("f.txt"));
    ASSERT_TRUE(file);
    for (const bool swapped : {false, true}) {
        auto made = file->createBeside("f.txt.~1~", likeFile);
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->write(0, "ours"));
        ASSERT_TRUE((*made)->publish());
        if (swapped && !platform::isWindows) {
            stdfs::remove(fromUtf8(at("f.txt.~1~")));
            put(at("f.txt.~1~"), "someone else's");
        }
        (*made)->remove();
        if (swapped && !platform::isWindows)
            EXPECT_EQ(bytes(at("f.txt.~1~")), "someone else's");
        else
            EXPECT_FALSE(there(at("f.txt.~1~")));
        stdfs::remove(fromUtf8(at("f.txt.~1~")));
    }
}

// The directory that holds the listed entry, whatever path reaches it.
TEST_F(RealFileSystemTest, FilesOfADirectoryShareItsIdentity) {
    stdfs::create_directory(fromUtf8(at("sub")));
    put(at("a.txt"), "a");
    put(at("b.txt"), "b");
    put(at("sub/c.txt"), "c");
    const auto a = opened(at("a.txt")), b = opened(at("b.txt")), c = opened(at("sub/c.txt"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->directoryId(), b->directoryId());
    EXPECT_NE(a->directoryId(), c->directoryId());
    EXPECT_EQ(opened(at("sub/../a.txt"))->directoryId(), a->directoryId());
    std::error_code ec;
    stdfs::create_directory_symlink(fromUtf8(at("sub")), fromUtf8(at("alias")), ec);
    if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
    EXPECT_EQ(opened(at("alias/c.txt"))->directoryId(), c->directoryId());
}

}  // namespace
}  // namespace kodrena::output
