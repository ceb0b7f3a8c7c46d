// The disk changing under a run, at the exact moment between two of its
// steps: after the search, between a file's look and its backup, between
// the backup and the rewrite, as the rewrite opens the file and once it has,
// and as the new content goes in. The system's own disk, changed by a hook
// that runs ahead of each call the run makes, as another program would.
// Whatever changes, each file ends in one outcome, no byte that was read is
// lost, and the run goes on.
//
// POSIX only: Windows holds an open file, so that most of these changes
// cannot happen there.
#if !KODRENA_WINDOWS
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../output/real_disk.h"
#include "app/run.h"

namespace kodrena::app {
namespace {

namespace stdfs = std::filesystem;
using testing::HookedDisk;

const std::string ansi = "\xe9";                  // é in code page 1250
const std::string done = "\xEF\xBB\xBF\xC3\xA9";  // the mark and é in UTF-8

// Sets or clears the immutable flag (root only); false where it cannot.
bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

class DiskChangesDuringTheRun : public testing::RealDisk {
protected:
    void TearDown() override {
        for (const char* p : {"", "/c.txt"}) setImmutable(dir() + p, false);
        RealDisk::TearDown();
    }
    std::string converted(const std::string& name) const {
        return at(name) + ": ANSI → UTF-8 BOM konvertálva\n";
    }
};

// What a row does to the disk, and when: at the n-th call `call` on `path`
// (counted from the first call `after` on it, where one is named).
struct Change {
    std::string call;
    std::string path;  // below the directory
    std::function<void(const std::string& dir)> change;
    int nth = 1;
    std::string after = {};
};

struct Row {
    const char* name;
    Change when;
    // The lines of c.txt and sub/s.txt, between those of a.txt and z.txt.
    std::vector<std::string> lines;
    std::string summary;
    // What the paths hold afterwards; nullopt: no such file. Paths not named
    // here: a.txt, c.txt, sub/s.txt and z.txt converted with their backups.
    std::map<std::string, std::optional<std::string>> after;
    bool recordLeft = false;      // the directory's record stays for the next run
    bool needsImmutable = false;  // skipped where the flag cannot be set
};

void remove(const std::string& path) { stdfs::remove_all(testing::fromUtf8(path)); }
void write(const std::string& path, const std::string& bytes) {
    std::ofstream(testing::fromUtf8(path), std::ios::binary) << bytes;
}
// Another program's file in place of the one read: renamed away, a new one put there.
void swap(const std::string& path) {
    stdfs::rename(testing::fromUtf8(path), testing::fromUtf8(path + ".old"));
    write(path, "someone else's");
}

TEST_F(DiskChangesDuringTheRun, EachChangeStaysOnItsFileAndNothingReadIsLost) {
    const std::string d = dir();
    const auto at = [&](const std::string& p) { return d + "/" + p; };
    const std::string missing = std::strerror(ENOENT);
    const std::string changedText = "another program changed the file after it was read; nothing was written";
    const std::string replacedText = "the file was replaced during the run; nothing was written";
    const std::string whileWritten =
        "another program changed the file while it was rewritten; the backup copy, if one was made, holds it "
        "as "
        "it was, and the next run completes the rewrite";
    const std::string c = at("c.txt"), s = at("sub/s.txt");
    const std::string fourDone = "\nÖsszesen: 4 fájl, 4 konvertálva\n";
    const std::string oneError = "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n";
    const Row rows[] = {
        {"a later file vanishes before its turn",
         {"open", "a.txt", [&](auto&) { remove(c); }},
         {c + ": HIBA - open " + c + ": " + missing + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt}, {"c.txt.~1~", std::nullopt}}},
        {"a later file becomes a directory",
         {"open", "a.txt",
          [&](auto&) {
              remove(c);
              stdfs::create_directory(c);
          }},
         {c + ": HIBA - read " + c + ": " + std::strerror(EISDIR) + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt}, {"c.txt.~1~", std::nullopt}}},
        {"a later file becomes a pipe",
         {"open", "a.txt",
          [&](auto&) {
              remove(c);
              ::mkfifo(c.c_str(), 0644);
          }},
         {c + ": HIBA - read " + c + ": not a regular file\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt}, {"c.txt.~1~", std::nullopt}}},
        {"the directory of a later file vanishes",
         {"open", "a.txt", [&](auto&) { remove(at("sub")); }},
         {converted("c.txt"), s + ": HIBA - open " + s + ": " + missing + "\n"},
         oneError,
         {{"sub/s.txt", std::nullopt}, {"sub/s.txt.~1~", std::nullopt}}},
        {"a file that appears during the run is left alone",
         {"open", "a.txt", [&](auto&) { write(at("b.txt"), ansi); }},
         {converted("c.txt"), converted("sub/s.txt")},
         fourDone,
         {{"b.txt", ansi}, {"b.txt.~1~", std::nullopt}}},
        {"a later file gets other content: the new content is what counts",
         {"open", "a.txt", [&](auto&) { write(c, "ok"); }},
         {c + ": UTF-8 → UTF-8 BOM konvertálva\n", converted("sub/s.txt")},
         fourDone,
         {{"c.txt", "\xEF\xBB\xBFok"}, {"c.txt.~1~", "ok"}}},
        {"the file vanishes between its look and its backup: the copy stays, nothing is created",
         {"createBeside", "c.txt.~1~", [&](auto&) { remove(c); }},
         {c + ": HIBA íráskor - open " + c + ": " + replacedText + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt}, {"c.txt.~1~", ansi}}},
        {"the file is replaced by another once it is open for writing: neither is written",
         {"stampNow", "c.txt", [&](auto&) { swap(c); }},
         {c + ": HIBA íráskor - write " + c + ": " + changedText + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", "someone else's"}, {"c.txt.old", ansi}, {"c.txt.~1~", ansi}}},
        {"the file is replaced as the rewrite opens it: neither is written",
         {"openForWriting", "c.txt", [&](auto&) { swap(c); }},
         {c + ": HIBA íráskor - open " + c + ": " + replacedText + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", "someone else's"}, {"c.txt.old", ansi}, {"c.txt.~1~", ansi}}},
        {"the file is swapped for a link as the rewrite opens it",
         {"openForWriting", "c.txt",
          [&](auto&) {
              stdfs::rename(c, c + ".old");
              stdfs::create_symlink("target.dat", c);
          }},
         {c + ": HIBA íráskor - open " + c + ": " + replacedText + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt},
          {"c.txt.old", ansi},
          {"c.txt.~1~", ansi},
          {"target.dat", "not to be touched"}}},
        {"the file becomes a directory between its backup and its rewrite: the backup stays",
         {"stampNow", "c.txt",
          [&](auto&) {
              remove(c);
              stdfs::create_directory(c);
          }},
         {c + ": HIBA íráskor - write " + c + ": " + changedText + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", std::nullopt}, {"c.txt.~1~", ansi}}},
        {"the backup name is taken between its query and its create: the next number",
         {"createBeside", "c.txt.~1~", [&](auto&) { write(c + ".~1~", "someone else's"); }},
         {converted("c.txt"), converted("sub/s.txt")},
         fourDone,
         {{"c.txt.~1~", "someone else's"}, {"c.txt.~2~", ansi}}},
        {"its directory refuses the backup after the look: the file stays",
         {"createBeside", "c.txt.~1~", [&](auto& dir) { setImmutable(dir, true); }},
         {c + ": HIBA backup készítésekor - open " + c + ".~1~: " + std::strerror(EPERM) + "\n",
          converted("sub/s.txt")},
         oneError,
         {{"c.txt", ansi}, {"c.txt.~1~", std::nullopt}},
         false,
         true},
        {"the file becomes unwritable between its backup and its rewrite: the backup stays",
         {"openForWriting", "c.txt", [&](auto&) { setImmutable(c, true); }},
         {c + ": HIBA íráskor - open " + c + ": " + std::strerror(EPERM) + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", ansi}, {"c.txt.~1~", ansi}},
         false,
         true},
        // Cut between the last write and the check of the size after it: the record stays.
        {"the file is cut as its rewrite ends",
         {"stampNow", "c.txt", [&](auto&) { stdfs::resize_file(c, 1); }, 1, "write"},
         {c + ": HIBA íráskor - write " + c + ": " + whileWritten + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", "\xEF"}, {"c.txt.~1~", ansi}},
         true},
        // What another program appends as the new content goes in is
        // neither cut away nor passed over.
        {"the file is appended to as its new content goes in",
         {"stampNow", "c.txt", [&](auto&) { std::ofstream(c, std::ios::binary | std::ios::app) << "tail"; },
          1, "write"},
         {c + ": HIBA íráskor - write " + c + ": " + whileWritten + "\n", converted("sub/s.txt")},
         oneError,
         {{"c.txt", done + "tail"}, {"c.txt.~1~", ansi}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* p : {"", "/c.txt"}) setImmutable(d + p, false);
        for (const auto& e : stdfs::directory_iterator(d)) remove(e.path().string());
        stdfs::create_directory(at("sub"));
        for (const char* p : {"a.txt", "c.txt", "sub/s.txt", "z.txt"}) write(at(p), ansi);
        write(at("target.dat"), "not to be touched");
        if (row.needsImmutable && (!setImmutable(at("z.txt"), true) || !setImmutable(at("z.txt"), false))) {
            std::cout << "skipped, no immutable files here: " << row.name << "\n";
            continue;
        }
        int seen = 0;
        bool counting = row.when.after.empty();
        HookedDisk disk([&](const std::string& call, const std::string& path) {
            if (counting && call == row.when.call && path == at(row.when.path) && ++seen == row.when.nth)
                row.when.change(d);
            counting = counting || (call == row.when.after && path == at(row.when.path));
            // What a change made immutable lets go again once the next file is begun.
            if (call == "open" && path == s) {
                for (const char* p : {"", "/c.txt"}) setImmutable(d + p, false);
            }
            return true;
        });
        Options options;
        options.mask = d + "/*.txt";
        options.recursive = true;
        std::vector<std::string> out, err;
        const int code = run(options, disk, [&](platform::Stream stream, std::string_view line) {
            (stream == platform::Stream::out ? out : err).emplace_back(line);
        });

        EXPECT_EQ(code, 0);
        EXPECT_TRUE(err.empty());
        std::vector<std::string> want{converted("a.txt")};
        want.insert(want.end(), row.lines.begin(), row.lines.end());
        want.push_back(converted("z.txt"));
        want.push_back(row.summary);
        EXPECT_EQ(out, want);

        std::map<std::string, std::optional<std::string>> files{
            {"a.txt", done}, {"a.txt.~1~", ansi}, {"z.txt", done},     {"z.txt.~1~", ansi},
            {"c.txt", done}, {"c.txt.~1~", ansi}, {"sub/s.txt", done}, {"sub/s.txt.~1~", ansi}};
        for (const auto& [path, content] : row.after) files[path] = content;
        for (const auto& [path, content] : files) {
            const bool isFile = stdfs::is_regular_file(stdfs::symlink_status(at(path)));
            if (content) {
                EXPECT_EQ(isFile ? std::optional(bytes(at(path))) : std::nullopt, content) << path;
            } else {
                EXPECT_FALSE(isFile) << path << " holds " << bytes(at(path));
            }
        }
        EXPECT_EQ(there(at(".~kodrena~")) || there(at("c.txt.~kodrena~")), row.recordLeft);
        EXPECT_FALSE(there(at("sub/.~kodrena~")));
    }
}

}  // namespace
}  // namespace kodrena::app
#endif
