/*
 * Drives run over a FakeDisk that logs each file-system call and can fail, cut short, change or
 * kill the run at a chosen call. Each test checks the printed lines, the exit code and what is
 * left on the disk. Tests build options with mask or dryRun, plant files and faults, call runOn
 * and compare. Lines reach out or err through the callback by stream, so the order within each
 * stream is kept. The cases cover per-file failures, reads cut short, dry runs, skipped content,
 * interruption, the per-directory record and its recovery, changes by others, untrusted links and
 * escaped paths.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/messages.h"
#include "encoding/cp1250.h"
#include "fake_file_system.h"
#include "output/look.h"
#include "platform/system.h"

namespace kodrena::app {
namespace {

using platform::Cause;
using testing::FakeDisk;

// Runs over the fake and keeps each line as the run handed it over.
struct Recorded {
    // Lines are kept in the order run handed them to each stream; code stays -1 until run returns.
    std::vector<std::string> out, err;
    int code = -1;
};

// The default check never interrupts; a test passes its own check to stop the run after a number
// of asks.
Recorded runOn(
    FakeDisk& disk, Options options, const Interrupted& interrupted = [] { return false; }) {
    Recorded r;
    r.code = run(
        options, disk,
        [&](platform::Stream s, std::string_view line) {
            (s == platform::Stream::out ? r.out : r.err).emplace_back(line);
        },
        interrupted);
    return r;
}

// Other options stay at their defaults, so a conversion writes the mark and a backup unless a test
// sets noBom or noBackup.
Options mask(std::string m) {
    Options o;
    o.mask = std::move(m);
    return o;
}

Options dryRun(std::string m) {
    Options o = mask(std::move(m));
    o.dryRun = true;
    return o;
}

// Expected lines use the same cause text the run prints, so rewording a message does not break
// these tests.
std::string text(Cause cause) { return std::string(messages::causeText(cause)); }

// The UTF-8 byte order mark, which a conversion puts first in the file unless noBom is set.
const std::string bom = "\xEF\xBB\xBF";

// Each fault is armed for the first matching call only: a.txt fails on reading, b.txt on its
// backup and c.txt on its rewrite, while d.txt converts. Per-file failures go to out, not err, and
// the exit code stays 0.
TEST(Run, EachFailureStaysOnItsFileAndTheRunGoesOn) {
    FakeDisk disk;
    disk.addFile("a.txt", "\xe9");
    disk.addFile("b.txt", "\xe9");
    disk.addFile("c.txt", "\xe9");
    disk.addFile("d.txt", "ok");
    disk.failFirst("read a.txt", Cause::system, "Input/output error");
    // The backup is the name plus .~1~; the expected line names open even though the armed call is
    // createBeside.
    disk.failFirst("createBeside b.txt.~1~", Cause::system, "Permission denied");
    disk.failFirst("write c.txt", Cause::system, "No space left on device");

    const Recorded r = runOn(disk, mask("*.txt"));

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
    EXPECT_EQ(disk.content("b.txt"), "\xe9") << "a file whose backup failed is not rewritten";
    // Only c.txt and d.txt reach openForWriting: a.txt stopped at its read and b.txt at its
    // backup.
    EXPECT_EQ(disk.count("openForWriting"), 2u);
    EXPECT_EQ(disk.content("c.txt"), "\xe9") << "a failed rewrite puts the file back";
    EXPECT_EQ(disk.content("c.txt.~1~"), "\xe9") << "the backup stays when the rewrite fails";
    EXPECT_EQ(disk.content("d.txt"), bom + "ok");
    // No .~kodrena~ name is in the list, so the record made for the rewrites is gone.
    EXPECT_EQ(disk.names(),
              (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "c.txt.~1~", "d.txt", "d.txt.~1~"}))
        << "no record stays";
}

// What was looked at is not the whole file: nothing may be made from it. A
// large file, which is read a buffer at a time, cut short by another
// program while it is looked at or copied to its backup.
TEST(Run, AFileCutShortWhileReadIsAReadErrorAndStaysUntouched) {
    // One byte past a buffer, so the file is read in more than one piece and the cut can land
    // between reads.
    const std::string large(output::bufferBytes + 1, '\xe9');
    const std::string cutTo = large.substr(0, 100);
    struct Row {
        const char* name;
        Options options;
        const char* when;  // the call before which the other program cuts the file
        std::string line;
        std::string second;
    };
    const Row rows[] = {
        {"looked at", mask("*.txt"), "read a.txt",
         "a.txt: HIBA - read a.txt: " + text(Cause::cutShort) + "\n",
         "b.txt: UTF-8 → UTF-8 BOM konvertálva\n"},
        {"looked at, dry run", dryRun("*.txt"), "read a.txt",
         "a.txt: HIBA - read a.txt: " + text(Cause::cutShort) + "\n",
         "b.txt: UTF-8 → BOM hozzáadásra jelölve\n"},
        {"copied to its backup", mask("*.txt"), "copy a.txt.~1~",
         "a.txt: HIBA backup készítésekor - read a.txt: " + text(Cause::cutShort) + "\n",
         "b.txt: UTF-8 → UTF-8 BOM konvertálva\n"},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("a.txt", large);
        disk.addFile("b.txt", "ok");
        // The file is cut once, at the first matching call, so later calls see the shortened file
        // rather than a fresh cut.
        bool cut = false;
        disk.before = [&](const std::string& call) {
            if (call == row.when && !cut) disk.changeContent("a.txt", cutTo), cut = true;
        };

        const Recorded r = runOn(disk, row.options);

        const std::vector<std::string> want{row.line, row.second,
                                            "\nÖsszesen: 2 fájl, 1 konvertálva, 1 hiba\n"};
        EXPECT_EQ(r.out, want) << row.name;
        // The run leaves the cut content as the other program left it and does not write over it.
        EXPECT_TRUE(disk.content("a.txt") == cutTo) << row.name;
        EXPECT_FALSE(disk.has("a.txt.~1~")) << row.name << ": no backup of bytes not the file's";
        // A dry run makes no backup of b.txt; a real run does.
        const std::vector<std::string> names = row.options.dryRun
                                                   ? std::vector<std::string>{"a.txt", "b.txt"}
                                                   : std::vector<std::string>{"a.txt", "b.txt", "b.txt.~1~"};
        EXPECT_EQ(disk.names(), names) << row.name << ": no part backup, no record";
    }
}

// Every listing is done before any open, so a backup made during the run cannot turn up as a new
// file to convert.
TEST(Run, TheListIsCompleteBeforeTheFirstFileIsRead) {
    FakeDisk disk;
    disk.addFile("a", "\xe9");
    disk.addFile("b", "\xe9");
    const Recorded r = runOn(disk, mask("*"));
    // Two file lines and the summary: the .~1~ names the run made are not in the list.
    ASSERT_EQ(r.out.size(), 3u) << "a.~1~ made during the run is not processed";
    const auto& calls = disk.calls();
    const auto firstOpen =
        std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("open "); });
    const auto lastList =
        std::find_if(calls.rbegin(), calls.rend(), [](auto& c) { return c.starts_with("list "); });
    ASSERT_NE(firstOpen, calls.end());
    // base() of the reverse iterator points one past the last list call. For example, a list at 3
    // and an open at 5 give 4 < 5, so the check holds only when all list calls come before the
    // first open.
    EXPECT_LT(lastList.base() - calls.begin(), firstOpen - calls.begin());
}

// A bad pattern ends the whole run with code 1 and one err line. A pattern that matches nothing is
// not an error: code 0, one line on out, and no file opened.
TEST(Run, SearchErrorAndEmptyList) {
    FakeDisk disk;
    disk.addFile("a", "x");
    Recorded bad = runOn(disk, mask("[a"));
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, std::vector<std::string>{"Hiba a fájlok keresésekor: syntax error in pattern\n"});
    EXPECT_TRUE(bad.out.empty());

    Recorded none = runOn(disk, mask("*.pas"));
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, std::vector<std::string>{"Nem található fájl a megadott maszkkal: *.pas\n"});
    EXPECT_EQ(disk.count("open"), 0u);
}

// All three files are read. a and b are counted as to be converted, c with its mark is skipped,
// and nothing on the disk changes.
TEST(Run, DryRunReadsEveryFileAndWritesNothing) {
    FakeDisk disk;
    disk.addFile("a", "\xe9");
    disk.addFile("b", "x");
    disk.addFile("c", bom);
    const Recorded r = runOn(disk, dryRun("*"));
    for (const char* p : {"a", "b", "c"}) EXPECT_GE(disk.count("read " + std::string(p)), 1u) << p;
    EXPECT_EQ(disk.changes(), 0u);
    EXPECT_EQ(r.out.back(), "\nÖsszesen: 3 fájl, 2 konvertálva, 1 kihagyva\n");
}

// Only text of ours is touched, whatever the options: no backup, no rewrite.
TEST(Run, BinaryAndUtf16ContentIsLeftAlone) {
    Options plain = mask("*");
    plain.noBom = true;
    plain.noBackup = true;
    const struct {
        const char* name;
        Options options;
    } rows[] = {{"default", mask("*")}, {"dry run", dryRun("*")}, {"no mark, no backup", plain}};
    for (const auto& row : rows) {
        FakeDisk disk;
        disk.addFile("a.exe", {'M', 'Z', '\x90', '\0', '\x03'});  // ANSI with a NUL
        disk.addFile("b.txt", {'\xFF', '\xFE', 'a', '\0'});       // UTF-16 LE, mark first
        disk.addFile("c.txt", {'\xFE', '\xFF', '\0', 'a'});       // UTF-16 BE
        disk.addFile("d.txt", {'o', 'k', '\0'});                  // UTF-8 with a NUL
        disk.addFile("e.txt", bom + '\0');                        // marked: skipped as always
        // Large and sparse: known binary at its hole, so not read to its end.
        disk.addFile("f.txt", std::string(3 * output::bufferBytes, 'a')).hole = output::bufferBytes / 2;
        // Large, its NUL only past its first buffer; large, with the mark.
        std::string late(output::bufferBytes + 10, '\xe9');
        // The NUL sits 5 bytes into the second buffer, so only reading past the first buffer finds
        // it and keeps g.txt from being taken for ANSI.
        late[output::bufferBytes + 5] = '\0';
        disk.addFile("g.txt", late);
        disk.addFile("h.txt", bom + std::string(output::bufferBytes, 'a'));
        const Recorded r = runOn(disk, row.options);
        const std::vector<std::string> want{
            "a.exe: bináris (kihagyva)\n",     "b.txt: UTF-16 (kihagyva)\n",
            "c.txt: UTF-16 (kihagyva)\n",      "d.txt: bináris (kihagyva)\n",
            "e.txt: UTF-8 BOM (kihagyva)\n",   "f.txt: bináris (kihagyva)\n",
            "g.txt: bináris (kihagyva)\n",     "h.txt: UTF-8 BOM (kihagyva)\n",
            "\nÖsszesen: 8 fájl, 8 kihagyva\n"};
        EXPECT_EQ(r.out, want) << row.name;
        EXPECT_EQ(disk.changes(), 0u) << row.name;
        // f.txt is read at most once because its hole lies inside the first buffer.
        EXPECT_LE(disk.count("read f.txt"), 1u) << row.name;
        EXPECT_EQ(disk.count("read h.txt"), 1u) << row.name << ": known by its first buffer";
    }
}

// After an interruption the file in hand is finished and no other begun.
TEST(Run, AnInterruptionEndsTheRunAfterTheFileInHand) {
    FakeDisk disk;
    for (const char* p : {"a.txt", "b.txt", "c.txt"}) disk.addFile(p, "\xe9");
    int asked = 0;
    const Recorded r = runOn(disk, mask("*.txt"), [&] { return ++asked > 2; });
    EXPECT_EQ(r.code, interruptedCode);
    const std::vector<std::string> want{"a.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "b.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "\nÖsszesen: 2 fájl, 2 konvertálva\n"};
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(disk.content("c.txt"), "\xe9");
    EXPECT_FALSE(disk.has("c.txt.~1~"));
    EXPECT_EQ(disk.count("open c.txt"), 0u);
}

// What every option makes of each kind of file, bytes and backups.
TEST(Run, ConversionsWriteTheNewBytesAndTheBackup) {
    const std::string ansi = "\xe1rv\xedzt\xfbr\xf5 t\xfck\xf6rf\xfar\xf3g\xe9p";
    // The decoded form is what the run is expected to write, so the test never spells out its
    // UTF-8 bytes.
    const std::string decoded = encoding::decodeCP1250(ansi);
    struct Row {
        const char* name;
        bool noBom, noBackup;
        std::string content;
        std::string line;
        std::string after;
    };
    // UTF-8 with noBom is already as wanted, so it is skipped and gets no backup. An empty file
    // becomes the mark alone.
    const Row rows[] = {
        {"ANSI", false, false, ansi, "a: ANSI → UTF-8 BOM konvertálva\n", bom + decoded},
        {"ANSI, no mark", true, false, ansi, "a: ANSI → UTF-8 konvertálva\n", decoded},
        {"ANSI, no backup", false, true, ansi, "a: ANSI → UTF-8 BOM konvertálva\n", bom + decoded},
        {"UTF-8", false, false, decoded, "a: UTF-8 → UTF-8 BOM konvertálva\n", bom + decoded},
        {"UTF-8, no mark", true, false, decoded, "a: UTF-8 (kihagyva)\n", decoded},
        {"empty", false, false, "", "a: UTF-8 → UTF-8 BOM konvertálva\n", bom},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("a", row.content);
        Options o = mask("a");
        o.noBom = row.noBom;
        o.noBackup = row.noBackup;
        const Recorded r = runOn(disk, o);
        ASSERT_EQ(r.out.size(), 2u) << row.name;
        EXPECT_EQ(r.out[0], row.line) << row.name;
        EXPECT_EQ(disk.content("a"), row.after) << row.name;
        // A backup exists exactly when the content changed and noBackup is off. For example, with
        // "ANSI, no backup" only the file itself remains.
        const bool changed = row.after != row.content;
        EXPECT_EQ(disk.has("a.~1~"), changed && !row.noBackup) << row.name;
        if (disk.has("a.~1~")) {
            EXPECT_EQ(disk.content("a.~1~"), row.content) << row.name;
        }
        // One name, or two with the backup: no record or other file stays.
        EXPECT_EQ(disk.names().size(), disk.has("a.~1~") ? 2u : 1u) << row.name << ": nothing else stays";
    }
}

// The file stays the same file: its identity and its other names.
TEST(Run, TheRewrittenFileIsTheSameFile) {
    // The rewrite keeps the file's identity, and the hard link other.name sees the new bytes. A
    // new file renamed over a.txt would give neither.
    FakeDisk disk;
    disk.addFile("a.txt", "\xe9");
    disk.addHardLink("other.name", "a.txt");
    const platform::FileId id = disk.inode("a.txt").id;
    const Recorded r = runOn(disk, mask("a.txt"));
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0], "a.txt: ANSI → UTF-8 BOM konvertálva\n");
    EXPECT_EQ(disk.inode("a.txt").id, id);
    EXPECT_EQ(disk.content("other.name"), bom + "\xc3\xa9");
}

// The files of a directory take turns in one record there, made at the
// first rewrite in it and gone when the run moves on; nothing stays.
TEST(Run, OneRecordADirectoryAndNoneLeft) {
    FakeDisk disk(platform::isWindows ? "\\/" : "/");
    // The call on a path of the search's, which joins with the system's separator.
    const auto call = [](const char* what, const char* dir, const char* name) {
        return std::string(what)
            .append(" ")
            .append(dir)
            .append(platform::isWindows ? "\\" : "/")
            .append(name);
    };
    // Two files in d1 and one in d2 give one record per directory, made at the first rewrite there
    // and shared by the files after it.
    for (const char* p : {"d1/a.txt", "d1/b.txt", "d2/c.txt"}) disk.addFile(p, "\xe9");
    const Recorded r = runOn(disk, mask("*/*.txt"));
    ASSERT_EQ(r.out.back(), "\nÖsszesen: 3 fájl, 3 konvertálva\n");
    EXPECT_EQ(disk.count(call("createBeside", "d1", ".~kodrena~")), 1u);
    EXPECT_EQ(disk.count(call("createBeside", "d2", ".~kodrena~")), 1u);
    const auto& calls = disk.calls();
    const auto at = [&](const std::string& c) {
        return std::find(calls.begin(), calls.end(), c) - calls.begin();
    };
    // at gives the index of the first matching call, or calls.size() when there is none, so the
    // second check only asks that d2's record was removed at all.
    EXPECT_LT(at(call("remove", "d1", ".~kodrena~")), at(call("read", "d2", "c.txt")))
        << "removed when the run moves on";
    EXPECT_LT(at(call("remove", "d2", ".~kodrena~")), static_cast<std::ptrdiff_t>(calls.size()))
        << "removed at the end";
    EXPECT_EQ(disk.names("d1"), (std::vector<std::string>{"a.txt", "a.txt.~1~", "b.txt", "b.txt.~1~"}));
    EXPECT_EQ(disk.names("d2"), (std::vector<std::string>{"c.txt", "c.txt.~1~"}));
}

// A rewrite a killed run left is dealt with before the file is looked at:
// completed from its copy, and the file gets no second backup.
TEST(Run, AnUnfinishedRewriteComesFirst) {
    // One pass as a real run and one dry, each on a fresh disk.
    for (const bool dry : {false, true}) {
        FakeDisk disk;
        disk.addFile("a.txt", "\xe9");
        // The run killed as it begins to write into the file.
        disk.killAtFirst("write a.txt");
        (void)runOn(disk, mask("a.txt"));
        ASSERT_TRUE(disk.killed());
        ASSERT_TRUE(disk.has(".~kodrena~"));
        disk.revive();
        // a.txt as the kill left it; a dry run must leave it so.
        const std::string left = disk.content("a.txt");
        disk.addFile("b.txt", "\xe9");
        // Emptying the log lets changes() and the checks below see only the second run.
        disk.clearCalls();

        const Recorded r = runOn(disk, dry ? dryRun("*.txt") : mask("*.txt"));

        const std::vector<std::string> want{
            dry ? "a.txt: megszakított átírás → befejezésre jelölve\n"
                : "a.txt: megszakított átírás befejezve\n",
            dry ? "b.txt: ANSI → konvertálásra jelölve\n" : "b.txt: ANSI → UTF-8 BOM konvertálva\n",
            "\nÖsszesen: 2 fájl, 2 konvertálva\n"};
        EXPECT_EQ(r.out, want) << dry;
        EXPECT_EQ(disk.content("a.txt"), dry ? left : bom + "\xc3\xa9") << dry;
        EXPECT_EQ(disk.content("a.txt.~1~"), "\xe9") << dry << ": the backup of the killed run";
        // The file's name is already taken by .~1~ from the killed run, and completion must not
        // add a .~2~.
        EXPECT_FALSE(disk.has("a.txt.~2~")) << dry << ": a completed file gets no second backup";
        // A dry run reports the unfinished rewrite as to be completed and keeps the record; a real
        // run completes it from its copy and removes the record.
        EXPECT_EQ(disk.has(".~kodrena~"), dry) << dry << ": the record goes once the rewrite is complete";
        if (dry) {
            EXPECT_EQ(disk.changes(), 0u);
        }
    }
}

// What another program or user does to a file between the search and its
// rewrite: each gets its line, and the file is left as he left it.
TEST(Run, ChangesByOthersAreReportedAndLeftAlone) {
    struct Row {
        const char* name;
        const char* when;  // the call before which it happens
        std::function<void(FakeDisk&)> change;
        std::string line;
        std::string watched;  // a file the run must leave as the change left it
        std::string after;
    };
    const Row rows[] = {
        {"replaced by another file", "openForWriting a.txt",
         [](FakeDisk& d) {
             d.remove("a.txt");
             d.addFile("a.txt", "new");
         },
         "a.txt: HIBA íráskor - open a.txt: " + text(Cause::replaced) + "\n", "a.txt", "new"},
        {"replaced by a link to another file", "openForWriting a.txt",
         [](FakeDisk& d) {
             d.addFile("elsewhere", "theirs");
             d.remove("a.txt");
             // A link to another file counts as a replacement too, and the file it points to keeps
             // its content.
             d.addLink("a.txt", "elsewhere");
         },
         "a.txt: HIBA íráskor - open a.txt: " + text(Cause::replaced) + "\n", "elsewhere", "theirs"},
        {"written after it was read", "publish .~kodrena~",
         [](FakeDisk& d) { d.changeContent("a.txt", "\xe9\xe9"); },
         "a.txt: HIBA íráskor - write a.txt: " + text(Cause::changed) + "\n", "a.txt", "\xe9\xe9"},
        {"swapped for another user's link before it is opened", "open a.txt",
         [](FakeDisk& d) {
             d.addFile("secret", "\xe9");
             d.remove("a.txt");
             // With false as the third argument the link belongs to another user, so the run
             // refuses to follow it.
             d.addLink("a.txt", "secret", false);
         },
         "a.txt: HIBA - open a.txt: " + text(Cause::untrustedLink) + "\n", "secret", "\xe9"},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("a.txt", "\xe9");
        bool done = false;
        disk.before = [&](const std::string& call) {
            if (call == row.when && !done) row.change(disk), done = true;
        };
        Options o = mask("a.txt");
        // With no backup, the record is the only thing the run makes beside the file.
        o.noBackup = true;
        const Recorded r = runOn(disk, o);
        ASSERT_EQ(r.out.size(), 2u) << row.name;
        EXPECT_EQ(r.out[0], row.line) << row.name;
        EXPECT_EQ(disk.content(row.watched), row.after) << row.name;
        // Both record names are checked, the file's own and the directory's.
        EXPECT_FALSE(disk.has("a.txt.~kodrena~")) << row.name << ": no record stays";
        EXPECT_FALSE(disk.has(".~kodrena~")) << row.name << ": no record stays";
    }
}

// A record beside a file that nobody trusted made, or that does not fit it,
// is reported on the file's line and nothing is written.
TEST(Run, ARecordNotToBeBelievedIsReported) {
    struct Row {
        const char* name;
        std::function<void(FakeDisk&)> plant;
        Cause cause;
    };
    // Records planted beside a.txt before the run: one owned by a stranger, one with a second hard
    // link, one whose content is not a record, and a real directory record from a killed run whose
    // owner is then changed.
    const Row rows[] = {
        {"another user's",
         [](FakeDisk& d) { d.addFile("a.txt.~kodrena~", "x").owner = FakeDisk::Owner::stranger; },
         Cause::recordUntrusted},
        {"one of two links",
         [](FakeDisk& d) {
             d.addFile("a.txt.~kodrena~", "x");
             d.addHardLink("planted", "a.txt.~kodrena~");
         },
         Cause::recordUntrusted},
        {"not a record of ours", [](FakeDisk& d) { d.addFile("a.txt.~kodrena~", std::string(200, 'x')); },
         Cause::recordForeign},
        {"the directory's, naming the file, another user's",
         [](FakeDisk& d) {
             d.killAtFirst("write a.txt");
             (void)runOn(d, mask("a.txt"));
             d.revive();
             d.remove("a.txt.~1~");
             d.inode(".~kodrena~").owner = FakeDisk::Owner::stranger;
         },
         Cause::recordUntrusted},
    };
    for (const Row& row : rows) {
        FakeDisk disk;
        disk.addFile("a.txt", "\xe9");
        row.plant(disk);
        // The record watched is the directory's when the planting made one, otherwise the file's
        // own.
        const std::string record = disk.has(".~kodrena~") ? ".~kodrena~" : "a.txt.~kodrena~";
        const std::string planted = disk.content(record);
        disk.clearCalls();
        const Recorded r = runOn(disk, mask("a.txt"));
        ASSERT_EQ(r.out.size(), 2u) << row.name;
        // Each case is reported at the read, before anything is written, and the planted record is
        // left as it was.
        EXPECT_EQ(r.out[0], "a.txt: HIBA - read a.txt: " + text(row.cause) + "\n") << row.name;
        EXPECT_EQ(disk.content("a.txt"), "\xe9") << row.name;
        EXPECT_EQ(disk.content(record), planted) << row.name;
        EXPECT_EQ(disk.changes(), 0u) << row.name;
    }
}

// Links of somebody else's to a third person's files: the file gets its
// line, a directory is not searched through. Also what the Windows build
// does with such links, which Wine cannot make.
TEST(Run, UntrustedLinksAreNotFollowed) {
    FakeDisk disk(platform::isWindows ? "\\/" : "/");
    const std::string sep = platform::isWindows ? "\\" : "/";
    disk.addFile("own/a.txt", "\xe9");
    disk.addFile("theirs/b.txt", "\xe9");
    disk.addFile("secret.txt", "\xe9");
    // planted.txt is another user's link to a file elsewhere, so it gets an untrustedLink line and
    // secret.txt stays as it was.
    disk.addLink("own/planted.txt", "secret.txt", false);
    // via is another user's link to a directory, and the search does not go through it, so b.txt
    // is found only under theirs.
    disk.addLink("via", "theirs", false);
    // A trusted link to a.txt is followed. It is reached after a.txt was converted, finds the
    // mark, and is skipped.
    disk.addLink("own/mine.txt", "own/a.txt");
    const Recorded r = runOn(disk, mask("*/*.txt"));
    const std::vector<std::string> want{"own" + sep + "a.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "own" + sep + "mine.txt: UTF-8 BOM (kihagyva)\n",
                                        "own" + sep + "planted.txt: HIBA - open own" + sep +
                                            "planted.txt: " + text(Cause::untrustedLink) + "\n",
                                        "theirs" + sep + "b.txt: ANSI → UTF-8 BOM konvertálva\n",
                                        "\nÖsszesen: 4 fájl, 2 konvertálva, 1 kihagyva, 1 hiba\n"};
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(disk.content("secret.txt"), "\xe9");
}

// A name that holds a line feed or an escape sequence cannot forge output.
TEST(Run, PathsInLinesAreEscaped) {
    FakeDisk disk;
    // The name holds a line feed, an escape byte and an invalid byte, which the line shows as \n,
    // \x1b and \xff, while ő stays as it is.
    disk.addFile("a\nb x\x1b[2J\xff ő.txt", "");
    const Recorded r = runOn(disk, mask("*.txt"));
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0], "a\\nb x\\x1b[2J\\xff ő.txt: UTF-8 → UTF-8 BOM konvertálva\n");
}

// As the rows show, Tally fields are files, converted, skipped and errors in that order. The file
// count always appears, and every other clause only when its count is above zero.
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
