// The disk changing under a run, at the exact moment between two of its
// steps: after the search, between a file's read and its backup, between the
// backup and the rewrite, and between a backup name's query and its create.
// Whatever changes, each file ends in one outcome, no byte that was read is
// lost, and the run goes on.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
#include "fake_file_system.h"
#include "selection/paths.h"

namespace kodrena::app {
namespace {

using testing::FakeFileSystem;

const std::string sep(1, selection::separator(selection::hostFlavour));
const std::string subFile = "sub" + sep + "s.txt";

// The fake with a hook that runs before every call the run makes, so a test
// can change the disk between one step and the next.
class ChangingFileSystem : public FakeFileSystem {
public:
    using Hook = std::function<void(ChangingFileSystem&, const std::string& op, const std::string& path)>;

    explicit ChangingFileSystem(Hook hook)
        : FakeFileSystem(selection::hostFlavour == selection::Flavour::windows ? "\\/" : "/"),
          hook_(std::move(hook)) {}

    output::Existence exists(const std::string& path) override {
        hook_(*this, "exists", path);
        return FakeFileSystem::exists(path);
    }
    void before(const std::string& op, const std::string& path) override { hook_(*this, op, path); }

private:
    Hook hook_;
};

const std::string ansi = "\xe9";                  // é in code page 1250
const std::string done = "\xEF\xBB\xBF\xC3\xA9";  // the mark and é in UTF-8
const std::string notFound = "The system cannot find the file specified.";

std::string converted(const std::string& p) { return p + ": ANSI → UTF-8 BOM konvertálva\n"; }

// Runs the hook once, at the first call `op` on `path`.
ChangingFileSystem::Hook once(std::string op, std::string path, std::function<void(ChangingFileSystem&)> change) {
    auto fired = std::make_shared<bool>(false);
    return [=](ChangingFileSystem& fs, const std::string& o, const std::string& p) {
        if (*fired || o != op || p != path) return;
        *fired = true;
        change(fs);
    };
}

struct Row {
    const char* name;
    ChangingFileSystem::Hook hook;
    // The lines of c.txt and sub/s.txt, between those of a.txt and z.txt.
    std::vector<std::string> lines;
    std::string summary;
    // What the paths hold afterwards; nullopt: no such file. Paths not named
    // here: a.txt and z.txt converted with their backups, the rest unchanged.
    std::map<std::string, std::optional<std::string>> after;
};

TEST(DiskChangesDuringTheRun, EachChangeStaysOnItsFileAndNothingReadIsLost) {
    const Row rows[] = {
        {"a later file vanishes before its turn",
         once("read", "a.txt", [](auto& fs) { fs.remove("c.txt"); }),
         {"c.txt: HIBA - open c.txt: " + notFound + "\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", std::nullopt}, {"c.txt.~1~", std::nullopt}}},
        {"a later file becomes a directory",
         once("read", "a.txt",
              [](auto& fs) {
                  fs.remove("c.txt");
                  fs.addDir("c.txt");
              }),
         {"c.txt: HIBA - read c.txt: is a directory\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", std::nullopt}, {"c.txt.~1~", std::nullopt}}},
        {"the directory of a later file vanishes",
         once("read", "a.txt",
              [](auto& fs) {
                  fs.remove("sub/s.txt");
                  fs.remove("sub");
              }),
         {converted("c.txt"), subFile + ": HIBA - open " + subFile + ": " + notFound + "\n"},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"sub/s.txt", std::nullopt}, {"sub/s.txt.~1~", std::nullopt}}},
        {"a file that appears during the run is left alone",
         once("read", "a.txt", [](auto& fs) { fs.addFile("b.txt", ansi); }),
         {converted("c.txt"), converted(subFile)},
         "\nÖsszesen: 4 fájl, 4 konvertálva\n",
         {{"b.txt", ansi}, {"b.txt.~1~", std::nullopt}}},
        {"a later file gets other content: the new content is what counts",
         once("read", "a.txt", [](auto& fs) { fs.addFile("c.txt", "ok"); }),
         {"c.txt: UTF-8 → UTF-8 BOM konvertálva\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 4 konvertálva\n",
         {{"c.txt", "\xEF\xBB\xBFok"}, {"c.txt.~1~", "ok"}}},
        {"a later file can no longer be read",
         once("read", "a.txt", [](auto& fs) { fs.failRead("c.txt", "Permission denied"); }),
         {"c.txt: HIBA - read c.txt: Permission denied\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", ansi}, {"c.txt.~1~", std::nullopt}}},
        {"the file vanishes between its read and its backup: the copy stays, nothing is created",
         once("create", "c.txt.~1~", [](auto& fs) { fs.remove("c.txt"); }),
         {"c.txt: HIBA íráskor - open c.txt: " + std::string(FakeFileSystem::replacedText) + "\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", std::nullopt}, {"c.txt.~1~", ansi}}},
        {"the file is replaced by another between its backup and its rewrite: neither is written",
         once("rewrite", "c.txt", [](auto& fs) { fs.addFile("c.txt", "someone else's"); }),
         {"c.txt: HIBA íráskor - open c.txt: " + std::string(FakeFileSystem::replacedText) + "\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", "someone else's"}, {"c.txt.~1~", ansi}}},
        {"its directory refuses the backup after the read: the file stays",
         once("read", "c.txt", [](auto& fs) { fs.failCreate("c.txt.~1~", "Permission denied"); }),
         {"c.txt: HIBA backup készítésekor - open c.txt.~1~: Permission denied\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", ansi}, {"c.txt.~1~", std::nullopt}}},
        {"the backup name is taken between its query and its create: the next number",
         once("create", "c.txt.~1~", [](auto& fs) { fs.addFile("c.txt.~1~", "someone else's"); }),
         {converted("c.txt"), converted(subFile)},
         "\nÖsszesen: 4 fájl, 4 konvertálva\n",
         {{"c.txt", done}, {"c.txt.~1~", "someone else's"}, {"c.txt.~2~", ansi}}},
        {"every backup name is taken just before its create: the search ends, the file stays",
         [](ChangingFileSystem& fs, const std::string& op, const std::string& path) {
             if (op == "create" && path.starts_with("c.txt.~")) fs.addFile(path, "racer");
         },
         {"c.txt: HIBA backup készítésekor - open c.txt.~100000~: no free backup name: every number up to "
          "this one is taken or cannot be checked\n",
          converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", ansi}, {"c.txt.~1~", "racer"}, {"c.txt.~100000~", "racer"}, {"c.txt.~100001~", std::nullopt}}},
        {"the file becomes read-only between its backup and its rewrite: the backup stays",
         once("rewrite", "c.txt", [](auto& fs) { fs.failRewrite("c.txt", "Permission denied"); }),
         {"c.txt: HIBA íráskor - write c.txt: Permission denied\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", ansi}, {"c.txt.~1~", ansi}}},
        {"the file becomes a directory between its backup and its rewrite: the backup stays",
         once("rewrite", "c.txt",
              [](auto& fs) {
                  fs.remove("c.txt");
                  fs.addDir("c.txt");
              }),
         {"c.txt: HIBA íráskor - open c.txt: " + std::string(FakeFileSystem::replacedText) + "\n", converted(subFile)},
         "\nÖsszesen: 4 fájl, 3 konvertálva, 1 hiba\n",
         {{"c.txt", std::nullopt}, {"c.txt.~1~", ansi}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChangingFileSystem fs(row.hook);
        for (const char* p : {"a.txt", "c.txt", "sub/s.txt", "z.txt"}) fs.addFile(p, ansi);
        Options options;
        options.mask = "*.txt";
        options.recursive = true;
        std::vector<std::string> out, err;
        const int code = run(options, fs, [&](platform::Stream s, std::string_view line) {
            (s == platform::Stream::out ? out : err).emplace_back(line);
        });

        EXPECT_EQ(code, 0);
        EXPECT_TRUE(err.empty());
        std::vector<std::string> want{converted("a.txt")};
        want.insert(want.end(), row.lines.begin(), row.lines.end());
        want.push_back(converted("z.txt"));
        want.push_back(row.summary);
        EXPECT_EQ(out, want);

        std::map<std::string, std::optional<std::string>> files{
            {"a.txt", done}, {"a.txt.~1~", ansi}, {"z.txt", done}, {"z.txt.~1~", ansi},
            {"c.txt", done}, {"c.txt.~1~", ansi}, {"sub/s.txt", done}, {"sub/s.txt.~1~", ansi}};
        for (const auto& [path, content] : row.after) files[path] = content;
        for (const auto& [path, content] : files) {
            if (content)
                EXPECT_EQ(fs.isFile(path) ? std::optional(fs.content(path)) : std::nullopt, content) << path;
            else
                EXPECT_FALSE(fs.isFile(path)) << path << " holds " << fs.content(path);
        }
    }
}

}  // namespace
}  // namespace kodrena::app
