#include "app/run.h"

#include <gtest/gtest.h>

#include "fake_file_system.h"

namespace kodrena::app {
namespace {

using testing::FakeFileSystem;

// Runs over the fake and keeps each line as the run handed it over.
struct Recorded {
    std::vector<std::string> out, err;
    int code = -1;
};

Recorded runOn(FakeFileSystem& fs, Options options) {
    Recorded r;
    r.code = run(options, fs, [&](platform::Stream s, std::string_view line) {
        (s == platform::Stream::out ? r.out : r.err).emplace_back(line);
    });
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

// What was read past the cut is not the file's: nothing may be made from it.
TEST(Run, AFileCutShortWhileReadIsAReadErrorAndStaysUntouched) {
    for (const bool dryRun : {false, true}) {
        FakeFileSystem fs;
        fs.addFile("a.txt", "\xe9");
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
        EXPECT_EQ(fs.content("a.txt"), "\xe9");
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
