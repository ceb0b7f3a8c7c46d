// The rewrite and its resume over the fake disk: stopped or failed at each
// of their calls, raced by other programs, and faced with records that are
// not to be believed. Whatever happens, a file ends either exactly as it was
// or exactly converted.
#include "output/rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "fake_file_system.h"
#include "vendor_cp1250.h"

namespace kodrena::output {
namespace {

using platform::Cause;
using platform::FileError;
using testing::FakeDisk;

const std::string bom = "\xEF\xBB\xBF";
// The record the files of a directory take turns in, and a file's own.
const std::string directoryRecord = ".~kodrena~";
const std::string ownRecord = "a.txt.~kodrena~";
const std::string backupName = "a.txt.~1~";

// Code page 1250 decoded from the published table, not the product's.
std::string reference(std::string_view in) {
    char32_t table[128] = {};
    for (const auto& m : encoding::testing::kVendorTable) table[m.byte - 0x80] = m.codePoint;
    std::string out;
    for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        const char32_t c = b < 0x80 ? b : table[b - 0x80];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string show(const FileError& e) {
    return "op " + std::to_string(static_cast<int>(e.op)) + " cause " +
           std::to_string(static_cast<int>(e.cause)) + " " + e.path + ": " + e.message;
}

// Text of code page 1250 with every byte text holds in it (no NUL, no
// control byte but those of text), in no order.
std::string ansiText(std::size_t n) {
    std::mt19937 gen(1250);
    std::string s(n, ' ');
    for (char& c : s) {
        c = static_cast<char>(1 + gen() % 255);
        if (static_cast<unsigned char>(c) < 0x20 && std::string_view("\t\n\v\f\r\x1a\x1b").find(c) == std::string_view::npos)
            c = 'z';
    }
    s[0] = '\xe9';  // not UTF-8 from the first byte
    return s;
}

// Larger than one buffer, so that it is not held and goes in two writes.
const std::size_t largeSize = bufferBytes + 3000;

struct Case {
    std::string name;
    std::string original;
    std::string_view prefix;
    bool decode = false;
    bool backup = false;
    // Another program's file holds the directory's record name: the file gets a record of its own.
    bool nameTaken = false;
    std::string converted = std::string(prefix) + (decode ? reference(original) : original);
};

std::vector<Case> cases() {
    const std::string small = "\xe1rv\xedzt\xfbr\xf5 t\xfck\xf6rf\xfar\xf3g\xe9p\r\n";
    const std::string large = ansiText(largeSize);
    const std::string largeUtf8 = reference(large).substr(0, largeSize);
    std::vector<Case> all;
    for (const bool backup : {true, false}) {
        const std::string with = backup ? ", backup" : ", no backup";
        all.push_back({"small ANSI, mark" + with, small, bom, true, backup});
        all.push_back({"small ANSI, no mark" + with, small, {}, true, backup});
        all.push_back({"small UTF-8, mark" + with, reference(small), bom, false, backup});
        all.push_back({"empty, mark" + with, "", bom, false, backup});
        all.push_back({"large ANSI, mark" + with, large, bom, true, backup});
        all.push_back({"large ANSI, no mark" + with, large, {}, true, backup});
        // Cut where it is, it is no longer UTF-8 to the end; the rewrite does not care.
        all.push_back({"large UTF-8, mark" + with, largeUtf8, bom, false, backup});
        all.push_back({"small ANSI, mark, own record" + with, small, bom, true, backup, true});
        all.push_back({"large ANSI, mark, own record" + with, large, bom, true, backup, true});
    }
    return all;
}

// A file looked at and (with a backup) backed up, as the run leaves it for
// the rewrite; calls are counted from the rewrite's first.
class Scene {
public:
    explicit Scene(const Case& c) : case_(c) {
        disk.addFile("a.txt", c.original);
        if (c.nameTaken) disk.addFile(directoryRecord, theirs);
        file = std::move(*disk.open("a.txt"));
        seen = *look(*file);
        if (c.backup) {
            auto made = writeBackup(*file, seen);
            if (made) backup = *made;
        }
        disk.clearCalls();
    }

    // The rewrite, and the end of its run.
    std::expected<void, FileError> rewriteIt() {
        auto done = rewrite(*journal, *file, seen, {case_.prefix, case_.decode}, backup);
        endRun();
        return done;
    }
    // The run is over (a killed one's journal does nothing more, as the disk is dead).
    void endRun() { journal.reset(); }
    // A later run's: the file opened anew.
    std::expected<Resumed, FileError> resumeIt(bool dryRun = false) {
        Journal next;
        auto again = disk.open("a.txt");
        if (!again) return std::unexpected(again.error());
        return resume(next, **again, dryRun);
    }
    std::string content() const { return disk.content("a.txt"); }
    // The records beside the file: every name but the file's, its backup's and theirs.
    std::vector<std::string> records() {
        std::vector<std::string> found;
        for (const std::string& name : disk.names())
            if (name != "a.txt" && name != backupName && !(case_.nameTaken && name == directoryRecord))
                found.push_back(name);
        return found;
    }
    bool recordLeft() { return !records().empty(); }
    std::string record() {
        const auto found = records();
        return found.size() == 1 ? found[0] : std::string();
    }
    std::vector<std::string> wantNames() const {
        std::vector<std::string> names;
        if (case_.nameTaken) names.push_back(directoryRecord);
        names.push_back("a.txt");
        if (case_.backup) names.push_back(backupName);
        return names;
    }

    static constexpr const char* theirs = "another program's\n";
    const Case& case_;
    FakeDisk disk;
    std::optional<Journal> journal{std::in_place};
    std::unique_ptr<platform::File> file;
    Look seen;
    std::optional<Backup> backup;
};

// What must hold once a resume has run to its end: the file exactly as it
// was or exactly converted, the backup the original, nothing else beside
// them, and a further resume finds nothing to do.
void expectSettled(Scene& s, const std::string& label) {
    const std::string now = s.content();
    EXPECT_TRUE(now == s.case_.original || now == s.case_.converted)
        << label << ": the file is neither as it was nor converted (" << now.size() << " bytes)";
    if (s.case_.backup) {
        EXPECT_TRUE(s.disk.content(backupName) == s.case_.original) << label << ": the backup";
    }
    EXPECT_EQ(s.disk.names(), s.wantNames()) << label;
    s.disk.clearCalls();
    const auto again = s.resumeIt();
    ASSERT_TRUE(again) << label << ": " << show(again.error());
    EXPECT_EQ(*again, Resumed::none) << label;
    EXPECT_EQ(s.disk.changes(), 0u) << label << ": a resume of a finished file changes nothing";
    EXPECT_TRUE(s.content() == now) << label;
}

TEST(Rewrite, ConvertsAndLeavesNothingBeside) {
    for (const Case& c : cases()) {
        Scene s(c);
        ASSERT_EQ(s.backup.has_value(), c.backup) << c.name;
        const platform::FileId id = s.disk.inode("a.txt").id;
        const auto done = s.rewriteIt();
        ASSERT_TRUE(done) << c.name << ": " << show(done.error());
        EXPECT_TRUE(s.content() == c.converted) << c.name;
        EXPECT_EQ(s.disk.inode("a.txt").id, id) << c.name << ": the same file";
        EXPECT_EQ(s.disk.count("createBeside " + (c.nameTaken ? ownRecord : directoryRecord)), 1u)
            << c.name << ": covered by a record";
        expectSettled(s, c.name);
    }
}

// The number of calls the operation makes when nothing goes wrong.
std::size_t callsOf(const Case& c, const std::function<void(Scene&)>& before, bool resumeToo) {
    Scene s(c);
    before(s);
    s.disk.clearCalls();
    if (resumeToo)
        (void)s.resumeIt();
    else
        (void)s.rewriteIt();
    return s.disk.calls().size();
}

// The rewrite stopped at each of its calls in turn, killed there (part way
// through, where it is a write) or failing it; then resumed by the next run,
// which is itself killed at each of its calls in turn before a last one
// runs to its end.
TEST(Rewrite, StoppedAtAnyCallTheFileEndsAsItWasOrConverted) {
    enum class Stop { kill, tear, fail };
    for (const Case& c : cases()) {
        const std::size_t rewriteCalls = callsOf(
            c, [](Scene&) {}, false);
        ASSERT_GT(rewriteCalls, 5u) << c.name;
        std::set<std::size_t> states;
        for (std::size_t k = 1; k <= rewriteCalls; ++k) {
            for (const Stop stop : {Stop::kill, Stop::tear, Stop::fail}) {
                const auto stopRewrite = [&](Scene& s) {
                    if (stop == Stop::kill) s.disk.killAt(k);
                    if (stop == Stop::tear) s.disk.tearAt(k);
                    if (stop == Stop::fail) s.disk.failCall(k, Cause::system, "No space left on device");
                    return s.rewriteIt();
                };
                std::string label = c.name +
                                    (stop == Stop::kill   ? ", killed"
                                     : stop == Stop::tear ? ", torn"
                                                          : ", failing") +
                                    " at rewrite call " + std::to_string(k);
                bool leftRecord = false;
                {
                    Scene s(c);
                    const auto done = stopRewrite(s);
                    const std::string call = s.disk.calls()[k - 1];
                    if (stop == Stop::tear && !call.starts_with("write ")) continue;  // only a write tears
                    label += " (" + call + ")";
                    // What the rewrite says is what became of the file.
                    if (done) {
                        EXPECT_TRUE(s.content() == c.converted) << label << ": success, yet not converted";
                    } else if (!s.recordLeft()) {
                        EXPECT_TRUE(s.content() == c.original)
                            << label << ": failed with no record, yet changed";
                    }
                    // The next run meets the same disk after kills at different calls: it is killed at
                    // each of its calls once for each disk it can meet.
                    leftRecord =
                        s.recordLeft() &&
                        states.insert(std::hash<std::string>{}(s.content() + s.disk.content(s.record())))
                            .second;
                    s.disk.revive();
                    const auto resumed = s.resumeIt();
                    ASSERT_TRUE(resumed) << label << ": " << show(resumed.error());
                    expectSettled(s, label);
                }
                // Without a record the next run has nothing to resume.
                if (stop == Stop::fail || !leftRecord) continue;
                const auto killed = [&](Scene& s) {
                    (void)stopRewrite(s);
                    s.disk.revive();
                };
                const std::size_t resumeCalls = callsOf(c, killed, true);
                for (std::size_t j = 1; j <= resumeCalls; ++j) {
                    Scene s(c);
                    killed(s);
                    s.disk.clearCalls();
                    s.disk.killAt(j);
                    (void)s.resumeIt();
                    const std::string inner = label + ", then the resume killed at its call " +
                                              std::to_string(j) + " (" + s.disk.calls()[j - 1] + ")";
                    s.disk.revive();
                    const auto resumed = s.resumeIt();
                    ASSERT_TRUE(resumed) << inner << ": " << show(resumed.error());
                    expectSettled(s, inner);
                }
            }
        }
    }
}

// Another program writes the file after it was read and before the
// rewrite changes it: nothing is written, and no record stays.
TEST(Rewrite, AFileChangedAfterItWasReadIsLeftAsTheOtherProgramLeftIt) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> changes = {
        {"truncated to nothing", [](const std::string&) { return std::string(); }},
        {"appended to", [](const std::string& s) { return s + "more"; }},
        {"patched in place, the same size", [](const std::string& s) { return std::string("X").append(s, 1); }},
    };
    for (const Case& c : cases()) {
        if (c.original.empty()) continue;
        // The calls before which it happens: from the rewrite's first call to
        // its opening the file for writing. (Between that and the first write
        // no check could see it: a lock would be needed.)
        const std::string record = c.nameTaken ? ownRecord : directoryRecord;
        const std::string moments[] = {"createBeside " + record, "publish " + record, "stampNow a.txt",
                                       "openForWriting a.txt"};
        for (const auto& [what, change] : changes) {
            for (const std::string& moment : moments) {
                const std::string label = c.name + ", " + what + " before " + moment;
                Scene s(c);
                std::string left;
                bool done = false;
                s.disk.before = [&](const std::string& call) {
                    if (done || call != moment) return;
                    done = true;
                    left = change(s.disk.content("a.txt"));
                    s.disk.changeContent("a.txt", left);
                };
                const auto written = s.rewriteIt();
                ASSERT_TRUE(done) << label;
                if (written) {
                    ADD_FAILURE() << label << ": the other program's change was overwritten";
                    continue;
                }
                // Seen as the new content goes in, it is reported so, and the
                // next run completes the file from its copy.
                if (written.error().cause == Cause::changedWhileWritten && moment == "openForWriting a.txt") {
                    EXPECT_TRUE(s.recordLeft()) << label;
                    continue;
                }
                // A copy of a large file into the record, made from the file, finds it cut short.
                const bool cutWhileCopied = left.size() < c.original.size() && !s.seen.held && !c.backup;
                EXPECT_TRUE(written.error().cause == Cause::changed ||
                            (cutWhileCopied && written.error().cause == Cause::cutShort))
                    << label << ": " << show(written.error());
                EXPECT_TRUE(s.content() == left) << label;
                EXPECT_EQ(s.disk.names(), s.wantNames()) << label << ": no record stays";
            }
        }
    }
}

// Another program changes a large file between two of the rewrite's writes
// into it: that shows in its size, and is reported. (A change landing just
// as a write begins, after the last look at the size, cannot be seen.)
TEST(Rewrite, AChangeWhileTheFileIsWrittenIsReported) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> changes = {
        {"grown", [](const std::string& s) { return s + "tail"; }},
        {"cut short", [](const std::string& s) { return s.substr(0, 10); }},
    };
    for (const Case& c : cases()) {
        for (const auto& [what, change] : changes) {
            const std::string label = c.name + ", " + what + " between two writes";
            Scene s(c);
            // Right after the first write, before anything else the rewrite does.
            int writes = 0;
            bool changed = false;
            s.disk.before = [&](const std::string& call) {
                if (call == "write a.txt") ++writes;
                if (writes != 1 || call == "write a.txt" || changed) return;
                changed = true;
                s.disk.changeContent("a.txt", change(s.content()));
            };
            const auto written = s.rewriteIt();
            if (writes < 2) continue;  // a small file goes in one write
            if (written) {
                ADD_FAILURE() << label << ": the other program's change went unreported";
                continue;
            }
            EXPECT_EQ(written.error().cause, Cause::changedWhileWritten)
                << label << ": " << show(written.error());
            // The record stays for the next run, which completes the rewrite from the copy.
            EXPECT_TRUE(s.recordLeft()) << label;
            const auto resumed = s.resumeIt();
            ASSERT_TRUE(resumed) << label << ": " << show(resumed.error());
            EXPECT_EQ(*resumed, Resumed::finished) << label;
            EXPECT_TRUE(s.content() == c.converted) << label;
            expectSettled(s, label);
        }
    }
}

// A large file is converted from its backup: one that changed since it was
// made is not the original, and nothing may be made from it.
TEST(Rewrite, ABackupChangedBeforeItIsReadFromIsNotConvertedFrom) {
    for (const Case& c : cases()) {
        if (!c.backup || c.original.size() <= bufferBytes) continue;
        Scene s(c);
        bool done = false;
        s.disk.before = [&](const std::string& call) {
            if (done || call != "openBeside " + backupName) return;
            done = true;
            s.disk.changeContent(backupName, std::string("y").append(s.disk.content(backupName), 1));
        };
        const auto written = s.rewriteIt();
        ASSERT_TRUE(done) << c.name << ": the rewrite reads from its backup";
        if (written) {
            ADD_FAILURE() << c.name << ": converted from a changed backup";
            continue;
        }
        EXPECT_EQ(written.error().cause, Cause::copyChanged) << c.name << ": " << show(written.error());
        EXPECT_TRUE(s.content() == c.original) << c.name;
        EXPECT_FALSE(s.recordLeft()) << c.name;
    }
}

// Record names taken by another program's files meanwhile: the directory's
// gives way to the file's own; with both taken, nothing is done. Their files,
// and the file, stay as they are.
TEST(Rewrite, RecordNamesTakenMeanwhile) {
    for (const Case& c : cases()) {
        for (const bool both : {false, true}) {
            const std::string label = c.name + (both ? ", both names taken" : ", the directory's name taken");
            Scene s(c);
            if (!c.nameTaken) s.disk.takeBeforePublish(directoryRecord, "theirs");
            if (both || c.nameTaken) s.disk.takeBeforePublish(ownRecord, "theirs too");
            const auto written = s.rewriteIt();
            const std::string shared = c.nameTaken ? Scene::theirs : "theirs";
            EXPECT_EQ(s.disk.content(directoryRecord), shared) << label;
            if (!both && !c.nameTaken) {
                ASSERT_TRUE(written) << label << ": " << show(written.error());
                EXPECT_TRUE(s.content() == c.converted) << label;
                EXPECT_FALSE(s.disk.has(ownRecord)) << label;
                continue;
            }
            ASSERT_FALSE(written) << label;
            EXPECT_EQ(written.error().cause, Cause::recordInTheWay) << label << ": " << show(written.error());
            EXPECT_EQ(written.error().path, "a.txt") << label;
            EXPECT_TRUE(s.content() == c.original) << label;
            EXPECT_EQ(s.disk.content(ownRecord), "theirs too") << label;
        }
    }
}

// A name near the file systems' limit gets a short record of its own, which
// the next run finds again.
TEST(Rewrite, ALongNameGetsARecordTheNextRunFinds) {
    const std::string name = std::string(250, 'n') + ".txt";
    FakeDisk disk;
    disk.addFile(name, "\xe9");
    disk.addFile(directoryRecord, "another program's");  // so that the file needs a record of its own
    {
        auto file = std::move(*disk.open(name));
        const Look seen = *look(*file);
        disk.killAtFirst("write " + name);
        Journal journal;
        (void)rewrite(journal, *file, seen, {bom, true}, std::nullopt);
    }
    ASSERT_TRUE(disk.killed());
    disk.revive();
    std::vector<std::string> names = disk.names();
    std::erase(names, name);
    std::erase(names, directoryRecord);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(names[0].size(), 255u) << names[0];
    auto again = std::move(*disk.open(name));
    Journal journal;
    const auto resumed = resume(journal, *again, false);
    ASSERT_TRUE(resumed) << show(resumed.error());
    EXPECT_EQ(*resumed, Resumed::finished);
    EXPECT_EQ(disk.content(name), bom + "\xc3\xa9");
    EXPECT_EQ(disk.names(), (std::vector<std::string>{directoryRecord, name}));
}

// The rewrite killed as it begins to write into the file: its record is there.
void killedAtTheFirstWrite(Scene& s) {
    s.disk.killAtFirst("write a.txt");
    (void)s.rewriteIt();
    ASSERT_TRUE(s.disk.killed());
    ASSERT_TRUE(s.recordLeft());
    // Another user learns nothing of the file from its record.
    EXPECT_EQ(s.disk.inode(s.record()).readers, platform::File::Readers::onlyUs) << s.case_.name;
    s.disk.revive();
}

// Records that are not to be believed: nothing is written, not into the
// file nor into the record. The directory's record may be another program's
// file or name nothing (for this file there is then nothing to resume); one
// that names this file's number, or a file's own record that does not fit
// it, is reported.
TEST(Resume, ARecordThatDoesNotFitOrIsNotTrustedChangesNothing) {
    using Outcome = std::optional<Cause>;  // nullopt: Resumed::none
    struct Row {
        const char* name;
        std::function<void(Scene&, const std::string& record)> make;
        Outcome shared, own;      // for the directory's record, for the file's own
        bool sharedGoes = false;  // the directory's record, naming nothing, is removed
    };
    const auto edit = [](Scene& s, const std::string& record,
                         const std::function<void(std::string&)>& change) {
        std::string bytes = s.disk.content(record);
        change(bytes);
        s.disk.changeContent(record, bytes);
    };
    const Row rows[] = {
        {"the file deleted and another made with its number",
         [](Scene& s, const std::string&) { s.disk.replaceKeepingIndex("a.txt", "\xe9 new"); },
         Cause::recordForeign, Cause::recordForeign},
        {"the record also another name's",
         [](Scene& s, const std::string& record) { s.disk.addHardLink("other", record); },
         Cause::recordUntrusted, Cause::recordUntrusted},
        {"the record another user's",
         [](Scene& s, const std::string& record) { s.disk.inode(record).owner = FakeDisk::Owner::stranger; },
         Cause::recordUntrusted, Cause::recordUntrusted},
        {"the record the file owner's, another link on it",
         [](Scene& s, const std::string& record) {
             s.disk.inode(record).owner = FakeDisk::Owner::fileOwner;
             s.disk.addHardLink("other", record);
         },
         Cause::recordUntrusted, Cause::recordUntrusted},
        {"another program's file of the name",
         [](Scene& s, const std::string& record) { s.disk.changeContent(record, "notes\n"); }, std::nullopt,
         Cause::recordForeign},
        {"a record damaged",
         [&](Scene& s, const std::string& r) { edit(s, r, [](std::string& b) { b[40] ^= 1; }); },
         std::nullopt, Cause::recordForeign, true},
        {"a record cut short",
         [&](Scene& s, const std::string& r) { edit(s, r, [](std::string& b) { b.resize(60); }); },
         std::nullopt, Cause::recordForeign, true},
        {"a record of another layout",
         [&](Scene& s, const std::string& r) { edit(s, r, [](std::string& b) { b[15] = '9'; }); },
         std::nullopt, Cause::recordForeign},
        {"a record of the backward rewrite, naming the file",
         [](Scene& s, const std::string& record) {
             std::string old = std::string("kodrena rewrite\0", 16) + std::string(300, '\1');
             const std::uint64_t index = s.disk.inode("a.txt").id.index;
             std::memcpy(old.data() + 24, &index, 8);
             s.disk.changeContent(record, old);
         },
         Cause::recordOutdated, Cause::recordOutdated},
    };
    for (const Case& c : cases()) {
        for (const Row& row : rows) {
            const std::string label = c.name + ", " + row.name;
            Scene s(c);
            killedAtTheFirstWrite(s);
            const std::string record = s.record();
            row.make(s, record);
            const std::string file = s.content();
            const std::string recordBytes = s.disk.content(record);
            s.disk.clearCalls();
            const auto resumed = s.resumeIt();
            const bool own = record == ownRecord;
            const Outcome want = own ? row.own : row.shared;
            if (want && resumed) {
                ADD_FAILURE() << label << ": not reported (Resumed " << static_cast<int>(*resumed) << ")";
            } else if (want) {
                EXPECT_EQ(resumed.error().cause, *want) << label << ": " << show(resumed.error());
                EXPECT_EQ(resumed.error().path, "a.txt") << label;
            } else if (!resumed) {
                ADD_FAILURE() << label << ": " << show(resumed.error());
            } else {
                EXPECT_EQ(*resumed, Resumed::none) << label;
            }
            EXPECT_TRUE(s.content() == file) << label;
            if (!own && row.sharedGoes) {
                EXPECT_FALSE(s.disk.has(record)) << label;
            } else {
                EXPECT_TRUE(s.disk.content(record) == recordBytes) << label;
                EXPECT_EQ(s.disk.changes(), 0u) << label << ": " << ::testing::PrintToString(s.disk.calls());
            }
        }
    }
}

// The copy of the original that a record names must be the one it made.
TEST(Resume, ABackupChangedSinceIsNotConvertedFrom) {
    struct Row {
        const char* name;
        std::function<void(FakeDisk&)> change;
    };
    const Row rows[] = {
        {"rewritten", [](FakeDisk& d) { d.changeContent(backupName, d.content(backupName) + "x"); }},
        {"rewritten, the same size",
         [](FakeDisk& d) { d.changeContent(backupName, std::string("y").append(d.content(backupName), 1)); }},
        {"deleted", [](FakeDisk& d) { d.remove(backupName); }},
        {"deleted and made anew",
         [](FakeDisk& d) {
             const std::string bytes = d.content(backupName);
             d.remove(backupName);
             d.addFile(backupName, bytes);
         }},
    };
    for (const Case& c : cases()) {
        if (!c.backup || c.original.empty()) continue;
        for (const Row& row : rows) {
            const std::string label = c.name + ", the backup " + row.name;
            Scene s(c);
            killedAtTheFirstWrite(s);
            row.change(s.disk);
            const std::string file = s.content();
            s.disk.clearCalls();
            const auto resumed = s.resumeIt();
            ASSERT_FALSE(resumed) << label;
            EXPECT_EQ(resumed.error().cause, Cause::copyChanged) << label << ": " << show(resumed.error());
            EXPECT_TRUE(s.content() == file) << label;
            EXPECT_TRUE(s.recordLeft()) << label;
            EXPECT_EQ(s.disk.changes(), 0u) << label;
        }
    }
}

TEST(Resume, ADryRunReportsAndChangesNothing) {
    for (const Case& c : cases()) {
        Scene s(c);
        killedAtTheFirstWrite(s);
        const std::string file = s.content();
        s.disk.clearCalls();
        const auto resumed = s.resumeIt(true);
        ASSERT_TRUE(resumed) << c.name << ": " << show(resumed.error());
        EXPECT_EQ(*resumed, Resumed::pending) << c.name;
        EXPECT_TRUE(s.content() == file) << c.name;
        EXPECT_TRUE(s.recordLeft()) << c.name;
        EXPECT_EQ(s.disk.changes(), 0u) << c.name;
    }
}

TEST(Resume, NoRecordNoChange) {
    for (const Case& c : cases()) {
        Scene s(c);
        const auto resumed = s.resumeIt();
        ASSERT_TRUE(resumed) << c.name << ": " << show(resumed.error());
        EXPECT_EQ(*resumed, Resumed::none) << c.name;
        EXPECT_EQ(s.disk.changes(), 0u) << c.name;
    }
}

// A full disk: where it shows, the file is as it was, or (once its first
// bytes changed and putting them back failed too) the next run completes it.
TEST(Rewrite, AFullDiskLeavesTheFileAsItWasOrToBeCompleted) {
    const auto isRecord = [](const std::string& call, const char* op) {
        return call == std::string(op) + " " + directoryRecord || call == std::string(op) + " " + ownRecord;
    };
    struct Row {
        const char* name;
        // Whether the call, the how manieth of its text, finds the disk full.
        std::function<bool(const std::string& call, int time)> full;
        bool putBack = true;  // the file is as it was afterwards
    };
    const Row rows[] = {
        {"making a record", [&](const std::string& call, int) { return isRecord(call, "createBeside"); }},
        {"writing a record",
         [&](const std::string& call, int) { return isRecord(call, "write") || isRecord(call, "copy"); }},
        {"naming a record", [&](const std::string& call, int) { return isRecord(call, "publish"); }},
        {"reserving", [](const std::string& call, int) { return call == "reserve a.txt"; }},
        {"at the first write",
         [](const std::string& call, int time) { return call == "write a.txt" && time == 1; }},
        {"at the first write, and putting back",
         [](const std::string& call, int) { return call == "write a.txt"; }, false},
        {"at the second write",
         [](const std::string& call, int time) { return call == "write a.txt" && time == 2; }},
        {"at the second write, and putting back",
         [](const std::string& call, int time) { return call == "write a.txt" && time >= 2; }, false},
        // A failed close may have lost the last writes: the record stays for the next run.
        {"at closing",
         [](const std::string& call, int time) { return call == "closeWriting a.txt" && time == 1; }, false},
        {"at the second write, and setting the length to put it back",
         [](const std::string& call, int time) {
             return (call == "write a.txt" && time == 2) || call == "setLength a.txt";
         },
         false},
    };
    for (const Case& c : cases()) {
        for (const Row& row : rows) {
            const std::string label = c.name + ", full " + row.name;
            Scene s(c);
            std::map<std::string, int> times;
            bool full = false;
            s.disk.before = [&](const std::string& call) {
                if (!row.full(call, ++times[call])) return;
                full = true;
                s.disk.failFirst(call, Cause::system, "No space left on device");
            };
            const auto written = s.rewriteIt();
            if (!full) continue;  // a small file goes in one write
            ASSERT_FALSE(written) << label;
            EXPECT_EQ(written.error().message, "No space left on device")
                << label << ": " << show(written.error());
            EXPECT_EQ(written.error().path, "a.txt") << label << ": the line is about the file";
            if (row.putBack) {
                EXPECT_TRUE(s.content() == c.original) << label << ": put back";
                EXPECT_FALSE(s.recordLeft()) << label;
            } else if (!s.recordLeft()) {
                EXPECT_TRUE(s.content() == c.original) << label << ": changed, with no record to complete it";
            }
            // Room again: the next run completes what was left.
            s.disk.before = nullptr;
            const bool completes = s.recordLeft();
            const auto resumed = s.resumeIt();
            ASSERT_TRUE(resumed) << label << ": " << show(resumed.error());
            if (completes) {
                EXPECT_EQ(*resumed, Resumed::finished) << label;
                EXPECT_TRUE(s.content() == c.converted) << label;
            }
            expectSettled(s, label);
        }
    }
}

}  // namespace
}  // namespace kodrena::output
