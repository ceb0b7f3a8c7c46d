#include "app/run.h"

#include <gtest/gtest.h>

#include "fake_file_system.h"
#include "platform/system.h"

namespace kodrena::app {
namespace {

using testing::FakeFileSystem;

// Runs over the fake and keeps each line as the run handed it over.
struct Recorded {
    std::vector<std::string> out, err;
    int code = -1;
};

Recorded runOn(FakeFileSystem& fs, Options options, const Interrupted& interrupted = [] { return false; }) {
    Recorded r;
    r.code = run(
        options, fs,
        [&](platform::Stream s, std::string_view line) { (s == platform::Stream::out ? r.out : r.err).emplace_back(line); },
        interrupted);
    return r;
}

Options mask(std::string m) {
    Options o;
    o.mask = std::move(m);
    return o;
}

TEST(Run, EachFailureStaysOnItsFileAndTheRunGoesOn) {
    FakeFileSystem fs;
    fs.addFile("a.txt", "\xe9");
    fs.addFile("b.txt", "\xe9");
    fs.addFile("c.txt", "\xe9");
    fs.addFile("d.txt", "ok");
    fs.failRead("a.txt", "Input/output error");
    fs.failCreate("b.txt.~1~", "Permission denied");
    fs.failRewrite("c.txt", "No space left on device");

    const Recorded r = runOn(fs, mask("*.txt"));

    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty());
    const std::vector<std::string> want{
        "a.txt: HIBA - read a.txt: Input/output error\n",
        "b.txt: HIBA backup készítésekor - open b.txt.~1~: Permission denied\n",
        "c.txt: HIBA íráskor - write c.txt: No space left on device\n",
        "d.txt: UTF-8 → UTF-8 BOM konvertálva\n",
        "\nÖsszesen: 4 fájl, 1 konvertálva, 3 hiba\n",
    };
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(fs.content("b.txt"), "\xe9") << "a file whose backup failed is not rewritten";
    EXPECT_EQ(fs.count("rewrite"), 2u);
    EXPECT_EQ(fs.content("c.txt.~1~"), "\xe9") << "the backup stays when the rewrite fails";
    EXPECT_EQ(fs.content("d.txt"),
              "\xEF\xBB\xBF"
              "ok");
}

// What was looked at is not the whole file: nothing may be made from it. A
// large file, which is looked at a part at a time in either kind of run.
TEST(Run, AFileCutShortWhileReadIsAReadErrorAndStaysUntouched) {
    const std::string large((std::size_t{1} << 20) + 1, '\xe9');
    for (const bool dryRun : {false, true}) {
        FakeFileSystem fs;
        fs.addFile("a.txt", large);
        fs.addFile("b.txt", "ok");
        fs.cutWhileRead("a.txt");
        Options options = mask("*.txt");
        options.dryRun = dryRun;

        const Recorded r = runOn(fs, options);

        const std::vector<std::string> want{
            "a.txt: HIBA - read a.txt: the file could not be read to its end\n",
            dryRun ? "b.txt: UTF-8 → BOM hozzáadásra jelölve\n" : "b.txt: UTF-8 → UTF-8 BOM konvertálva\n",
            "\nÖsszesen: 2 fájl, 1 konvertálva, 1 hiba\n",
        };
        EXPECT_EQ(r.out, want) << "dry run " << dryRun;
        EXPECT_TRUE(fs.content("a.txt") == large);
        EXPECT_NE(fs.exists("a.txt.~1~"), output::Existence::exists) << "no backup of bytes not the file's";
    }
}

TEST(Run, TheListIsCompleteBeforeTheFirstFileIsRead) {
    FakeFileSystem fs;
    fs.addFile("a", "\xe9");
    fs.addFile("b", "\xe9");
    const Recorded r = runOn(fs, mask("*"));
    ASSERT_EQ(r.out.size(), 3u) << "a.~1~ made during the run is not processed";
    const auto& calls = fs.calls();
    const auto firstRead =
        std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("read "); });
    const auto lastList =
        std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.starts_with("list "); });
    ASSERT_NE(firstRead, calls.end());
    EXPECT_LT(lastList.base() - calls.begin(), firstRead - calls.begin());
}

TEST(Run, SearchErrorAndEmptyList) {
    FakeFileSystem fs;
    fs.addFile("a", "x");
    Recorded bad = runOn(fs, mask("[a"));
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, std::vector<std::string>{"Hiba a fájlok keresésekor: syntax error in pattern\n"});
    EXPECT_TRUE(bad.out.empty());

    Recorded none = runOn(fs, mask("*.pas"));
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, std::vector<std::string>{"Nem található fájl a megadott maszkkal: *.pas\n"});
    EXPECT_EQ(fs.count("read"), 0u);
}

TEST(Run, DryRunReadsEveryFileAndWritesNothing) {
    FakeFileSystem fs;
    fs.addFile("a", "\xe9");
    fs.addFile("b", "x");
    fs.addFile("c", "\xEF\xBB\xBF");
    Options o = mask("*");
    o.dryRun = true;
    const Recorded r = runOn(fs, o);
    EXPECT_EQ(fs.count("read"), 3u);
    EXPECT_EQ(fs.count("create") + fs.count("rewrite"), 0u);
    EXPECT_EQ(r.out.back(), "\nÖsszesen: 3 fájl, 2 konvertálva, 1 kihagyva\n");
}

// Only text of ours is touched, whatever the options: no backup, no rewrite.
TEST(Run, BinaryAndUtf16ContentIsLeftAlone) {
    const struct {
        const char* name;
        Options options;
    } rows[] = {{"default", mask("*")}, {"dry run", [] { auto o = mask("*"); o.dryRun = true; return o; }()},
                {"no mark, no backup", [] { auto o = mask("*"); o.noBom = true; o.noBackup = true; return o; }()}};
    for (const auto& row : rows) {
        FakeFileSystem fs;
        fs.addFile("a.exe", std::string("MZ\x90\0\x03", 5));      // ANSI with a NUL
        fs.addFile("b.txt", std::string("\xFF\xFE" "a\0", 4));         // UTF-16 LE, mark first
        fs.addFile("c.txt", std::string("\xFE\xFF\0" "a", 4));         // UTF-16 BE
        fs.addFile("d.txt", std::string("ok\0", 3));                 // UTF-8 with a NUL
        fs.addFile("e.txt", std::string("\xEF\xBB\xBF\0", 4));      // marked: skipped as always
        const Recorded r = runOn(fs, row.options);
        const std::vector<std::string> want{
            "a.exe: bináris (kihagyva)\n", "b.txt: UTF-16 (kihagyva)\n", "c.txt: UTF-16 (kihagyva)\n",
            "d.txt: bináris (kihagyva)\n", "e.txt: UTF-8 BOM (kihagyva)\n", "\nÖsszesen: 5 fájl, 5 kihagyva\n"};
        EXPECT_EQ(r.out, want) << row.name;
        EXPECT_EQ(fs.count("create"), 0u) << row.name;
        EXPECT_EQ(fs.count("rewrite"), 0u) << row.name;
    }
}

// After an interruption the file in hand is finished and no other begun.
TEST(Run, AnInterruptionEndsTheRunAfterTheFileInHand) {
    FakeFileSystem fs;
    for (const char* p : {"a.txt", "b.txt", "c.txt"}) fs.addFile(p, "\xe9");
    int asked = 0;
    const Recorded r = runOn(fs, mask("*.txt"), [&] { return ++asked > 2; });
    EXPECT_EQ(r.code, interruptedCode);
    const std::vector<std::string> want{"a.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "b.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "\nÖsszesen: 2 fájl, 2 konvertálva\n"};
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(fs.content("c.txt"), "\xe9");
    EXPECT_FALSE(fs.isFile("c.txt.~1~"));
}

// A rewrite a killed run left is dealt with before the file is looked at.
TEST(Run, AnUnfinishedRewriteComesFirst) {
    for (const bool dryRun : {false, true}) {
        FakeFileSystem fs;
        fs.addFile("a.txt", "\xEF\xBB\xBF" "done");
        fs.addFile("b.txt", "\xe9");
        fs.leaveUnfinished("a.txt", output::Resumed::finished);
        fs.leaveUnfinished("b.txt", output::Resumed::none);
        Options options = mask("*.txt");
        options.dryRun = dryRun;
        const Recorded r = runOn(fs, options);
        const std::vector<std::string> want{
            dryRun ? "a.txt: megszakított átírás → befejezésre jelölve\n" : "a.txt: megszakított átírás befejezve\n",
            dryRun ? "b.txt: ANSI → konvertálásra jelölve\n" : "b.txt: ANSI → UTF-8 BOM konvertálva\n",
            "\nÖsszesen: 2 fájl, 2 konvertálva\n"};
        EXPECT_EQ(r.out, want) << dryRun;
        EXPECT_FALSE(fs.isFile("a.txt.~1~")) << "a completed file gets no second backup";
        EXPECT_EQ(fs.count("resume"), dryRun ? 0u : 1u);
    }
}

// Links of somebody else's to a third person's files: the file gets its
// line, a directory is not searched through. Also what the Windows build
// does with such links, which Wine cannot make.
TEST(Run, UntrustedLinksAreNotFollowed) {
    FakeFileSystem fs(platform::isWindows ? "\\/" : "/");
    const std::string sep = platform::isWindows ? "\\" : "/";
    fs.addFile("own/a.txt", "\xe9");
    fs.addFile("theirs/b.txt", "\xe9");
    fs.addFile("secret.txt", "\xe9");
    fs.addLink("own/planted.txt", "secret.txt", false);
    fs.addLink("via", "theirs", false);
    fs.addLink("own/mine.txt", "own/a.txt");
    const Recorded r = runOn(fs, mask("*/*.txt"));
    const std::vector<std::string> want{
        "own" + sep + "a.txt: ANSI → UTF-8 BOM konvertálva\n",
        "own" + sep + "mine.txt: UTF-8 BOM (kihagyva)\n",
        "own" + sep + "planted.txt: HIBA - open own" + sep + "planted.txt: " +
            std::string(FakeFileSystem::untrustedLinkText) + "\n",
        "theirs" + sep + "b.txt: ANSI → UTF-8 BOM konvertálva\n",
        "\nÖsszesen: 4 fájl, 2 konvertálva, 1 kihagyva, 1 hiba\n"};
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(fs.content("secret.txt"), "\xe9");
}

// A name that holds a line feed or an escape sequence cannot forge output.
TEST(Run, PathsInLinesAreEscaped) {
    FakeFileSystem fs;
    fs.addFile("a\nb x\x1b[2J\xff ő.txt", "");
    const Recorded r = runOn(fs, mask("*.txt"));
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0], "a\\nb x\\x1b[2J\\xff ő.txt: UTF-8 → UTF-8 BOM konvertálva\n");
}

TEST(SummaryLine, ClausesInOrderOnlyAboveZero) {
    struct Row {
        Tally t;
        std::string want;
    } rows[] = {
        {{3, 1, 1, 1}, "\nÖsszesen: 3 fájl, 1 konvertálva, 1 kihagyva, 1 hiba\n"},
        {{2, 0, 0, 2}, "\nÖsszesen: 2 fájl, 2 hiba\n"},
        {{2, 0, 2, 0}, "\nÖsszesen: 2 fájl, 2 kihagyva\n"},
        {{5, 5, 0, 0}, "\nÖsszesen: 5 fájl, 5 konvertálva\n"},
    };
    for (const Row& r : rows) EXPECT_EQ(summaryLine(r.t), r.want);
}

}  // namespace
}  // namespace kodrena::app
