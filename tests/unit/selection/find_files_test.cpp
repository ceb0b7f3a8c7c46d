/*
 * Checks findFiles against a scripted FakeDisk under both path flavours, so every TEST_P runs once
 * with Windows rules and once with POSIX rules. Each test fills the fake disk, calls findFiles
 * with a mask and a recursive flag, and compares the result after show has rendered it to one
 * string, so a failure prints the whole list or the error. Expected paths are written with '/' and
 * converted by listed. Several tests also read the disk's call log to check which directories were
 * listed and how often. Others use FakeDisk subclasses that repeat entries, swap directories
 * mid-walk or answer for a very deep tree.
 */
#include "selection/find_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_file_system.h"

namespace kodrena::selection {
namespace {

using kodrena::testing::FakeDisk;
using Found = std::expected<std::vector<std::string>, std::string>;

// The FakeDisk treats these characters as separators: backslash and slash under Windows rules,
// slash alone under POSIX.
std::string separatorsOf(Flavour flavour) { return flavour == Flavour::windows ? "\\/" : "/"; }

// Expected paths are written with '/'; the Windows rules list them with '\'.
std::vector<std::string> listed(std::vector<std::string> paths, Flavour flavour) {
    // Rows marked exact skip this conversion, because a mask without wildcards comes back exactly
    // as typed.
    if (flavour == Flavour::windows)
        for (std::string& p : paths) std::replace(p.begin(), p.end(), '/', '\\');
    return paths;
}

// Renders a result so that EXPECT_EQ checks content and order at once and prints all of it;
// {"a","b"} becomes "['a', 'b']". The s.size() > 1 test is false only right after "[", so commas
// fall between items.
std::string show(const Found& found) {
    if (!found) return "error: " + found.error();
    std::string s = "[";
    for (const std::string& p : *found) s += (s.size() > 1 ? ", '" : "'") + p + "'";
    return s + "]";
}

// Wraps a plain list as a successful result so that both sides of an expectation render the same
// way.
std::string show(const std::vector<std::string>& paths) { return show(Found(paths)); }

// The exact text show produces for findFiles' malformed-pattern error.
const std::string malformed = "error: syntax error in pattern";

// Each TEST_P runs once per flavour given in INSTANTIATE_TEST_SUITE_P below, and disk is rebuilt
// for each run.
class FindFiles : public ::testing::TestWithParam<Flavour> {
protected:
    Flavour flavour() const { return GetParam(); }
    // Uses the fixture's disk, so every call is logged for listings() and disk.count().
    Found find(const std::string& mask, bool recursive = false) {
        return findFiles(mask, recursive, disk, flavour());
    }
    // "list <dir>" calls in order.
    std::vector<std::string> listings() const {
        std::vector<std::string> dirs;
        for (const std::string& call : disk.calls())
            if (call.starts_with("list ")) dirs.push_back(call.substr(5));
        return dirs;
    }

    // Built from GetParam(), so its separators match the flavour of the current run.
    FakeDisk disk{separatorsOf(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Flavours, FindFiles, ::testing::Values(Flavour::windows, Flavour::posix),
                         [](const auto& info) {
                             // Gives the instances readable suffixes, such as PlainSearch/windows.
                             return info.param == Flavour::windows ? "windows" : "posix";
                         });

// One row of a table test. When error is set, the malformed-pattern text is expected, whatever
// expected holds. Unless exact is set, expected is converted to the run's flavour. A set only runs
// the row under that flavour alone.
struct MaskCase {
    const char* name;
    std::string mask;
    std::vector<std::string> expected;  // with '/', as for POSIX
    bool error = false;
    bool exact = false;  // listed exactly as given, separators and all
    std::optional<Flavour> only = std::nullopt;
};

TEST_P(FindFiles, PlainSearch) {
    // The set includes a directory whose name matches *.pas (d.pas), a dot file, a backup name, a
    // two-byte UTF-8 name and nested levels, so that each row below tests one rule.
    for (const char* file :
         {"A.pas", "b.pas", "a.PAS", "c.txt", "d.pas/inner.pas", ".hidden", "b.pas.~1~", "src/a.pas",
          "src/b.txt", "src/sub/c.pas", "x/src/e.pas", "y/f.pas", "\xC5\x91.txt"})
        disk.addFile(file);
    const MaskCase cases[] = {
        {"case-sensitive, directories left out", "*.pas", {"A.pas", "b.pas"}},
        {"other case", "*.PAS", {"a.PAS"}},
        {"everything but directories, in byte order",
         "*",
         {".hidden", "A.pas", "a.PAS", "b.pas", "b.pas.~1~", "c.txt", "\xC5\x91.txt"}},
        {"dot directory left out of the paths", "./*.pas", {"A.pas", "b.pas"}},
        {"directory", "src/*.pas", {"src/a.pas"}},
        {"joins are cleaned", "src/./*.pas", {"src/a.pas"}},
        {"one level down only", "*/*.pas", {"d.pas/inner.pas", "src/a.pas", "y/f.pas"}},
        {"element behind a wildcard level", "*/src/*.pas", {"x/src/e.pas"}},
        {"that element is case-sensitive", "*/SRC/*.pas", {}},
        {"two wildcard levels", "*/*/*.pas", {"src/sub/c.pas", "x/src/e.pas"}},
        {"empty element behind a wildcard level", "*//a.pas", {}},
        {"empty last element", "*/", {}},
        {"question mark takes a letter", "?.txt", {"c.txt", "\xC5\x91.txt"}},
        {"class", "[ab].pas", {"b.pas"}},
        {"negated class", "[^b]*.pas", {"A.pas"}},
        {"file without wildcards", "src/a.pas", {"src/a.pas"}, false, true},
        {"listed as typed", "./src//a.pas", {"./src//a.pas"}, false, true},
        {"directory without wildcards", "src", {}},
        {"directory with separator", "src/", {}},
        {"nothing there", "missing.pas", {}},
        {"missing directory", "missing/*.pas", {}},
        {"wildcards in a missing directory", "missing*/*.pas", {}},
        {"malformed class", "[a", {}, true},
        {"malformed class after a star", "*.[tx", {}, true},
        {"malformed class met by a name", "a*[", {}, true},
        {"malformed class in a directory level", "src/[a/*.pas", {}, true},
        {"backslash separates", "src\\*.pas", {"src/a.pas"}, false, false, Flavour::windows},
        {"backslash is a character", "src\\*.pas", {}, false, false, Flavour::posix},
    };
    for (const MaskCase& c : cases) {
        // Rows limited to the other flavour are skipped, such as the two backslash rows at the
        // end.
        if (c.only && *c.only != flavour()) continue;
        const std::vector<std::string> expected = c.exact ? c.expected : listed(c.expected, flavour());
        EXPECT_EQ(show(find(c.mask)), c.error ? malformed : show(expected)) << c.name << ": " << c.mask;
    }
}

// For each malformed mask, the call count must not change across the plain search, which shows the
// pattern is checked before any listing. The recursive search gives "[]" for the same mask, not an
// error.
TEST_P(FindFiles, MalformedMaskFailsBeforeAnyDirectoryIsRead) {
    disk.addFile("a.txt");
    for (const char* mask : {"[a", "*.[tx", "src/[a/*.pas", "[]/*.pas"}) {
        const std::size_t before = disk.calls().size();
        EXPECT_EQ(show(find(mask)), malformed) << mask;
        EXPECT_EQ(disk.calls().size(), before) << mask << ": " << disk.calls().back();
        // The recursive search never fails: a malformed pattern matches nothing.
        EXPECT_EQ(show(find(mask, true)), "[]") << mask;
    }
}

TEST_P(FindFiles, MalformedClassBehindAFirstPieceFailsOnlyWhenReached) {
    disk.addFile("b.txt");
    disk.addFile("c.txt");
    // With only b.txt and c.txt, no name matches the leading "a", so the "[" is never parsed and
    // the result is empty.
    EXPECT_EQ(show(find("a*[")), "[]");
    disk.addFile("abc");
    // "abc" matches "a*" and so reaches the broken class, and the error now surfaces.
    EXPECT_EQ(show(find("a*[")), malformed);
    EXPECT_EQ(show(find("a*[", true)), "[]");
}

TEST_P(FindFiles, LinksInThePlainSearch) {
    disk.addFile("dir/x.pas");
    disk.addFile("t.txt");
    // Of these links, only "theirs" is made with the extra false argument; the message on the
    // second expectation names it as one the link rule refuses.
    disk.addLink("f.pas", "t.txt");
    disk.addLink("l.pas", "dir");
    disk.addLink("gone.pas", "nowhere");
    disk.addLink("theirs", "dir", false);
    EXPECT_EQ(show(find("*.pas")), show({"f.pas"})) << "file link in, directory link and dangling link out";
    EXPECT_EQ(show(find("*/x.pas")), show(listed({"dir/x.pas", "l.pas/x.pas"}, flavour())))
        << "a wildcard level follows a directory link, but not one the link rule refuses";
    // Without wildcards, a link to a file is listed, but a link to a directory or to nothing is
    // not.
    EXPECT_EQ(show(find("f.pas")), show({"f.pas"}));
    EXPECT_EQ(show(find("l.pas")), "[]");
    EXPECT_EQ(show(find("gone.pas")), "[]");
}

TEST_P(FindFiles, LinksInTheRecursiveSearch) {
    disk.addFile("sub/b.pas");
    disk.addLink("l", "sub");
    // x.pas is a link to a directory. Its name matches *.pas, so the recursive search lists it as
    // a file without entering it.
    disk.addLink("x.pas", "sub");
    disk.addLink("sub/loop", ".");
    disk.addLink("gone.pas", "nowhere");
    EXPECT_EQ(show(find("*.pas", true)), show(listed({"gone.pas", "sub/b.pas", "x.pas"}, flavour())))
        << "no link entered, matching links listed like files";
    EXPECT_EQ(show(find("l/*.pas", true)), "[]") << "a root that is a link is not searched";
    // The root "x.pas" is a link, so nothing below it is listed. Its own name matches *.pas,
    // though, so it is returned.
    EXPECT_EQ(show(find("x.pas/*.pas", true)), show({"x.pas"})) << "a root link whose name matches";
    // Kinds must come from the directory listings, with no separate kind query per entry.
    EXPECT_EQ(disk.count("kind"), 0u) << "kinds come from the listings";
}

// Another user swaps a directory for his link after the directory that holds
// it was listed and before it is listed itself: the search does not go
// through, as if it could not be read.
TEST_P(FindFiles, ADirectorySwappedForAnUntrustedLinkIsPassedOver) {
    // Both modes run against a fresh disk, so the swap made on the first pass does not leak into
    // the second.
    for (const bool recursive : {false, true}) {
        FakeDisk swapped{separatorsOf(flavour())};
        swapped.addFile("a/x.pas");
        swapped.addFile("b/x.pas");
        swapped.addFile("/secret/x.pas");  // outside the tree searched
        // The before hook runs ahead of each disk call. Just before "b" is listed, it replaces b
        // with a refused link to /secret, after the root listing has already reported b as a
        // directory.
        swapped.before = [&](const std::string& call) {
            if (call != "list b") return;
            swapped.remove("b");
            swapped.addLink("b", "/secret", false);
        };
        const Found found = findFiles(recursive ? "*.pas" : "*/x.pas", recursive, swapped, flavour());
        // Nothing from /secret appears, and the b branch gives no error.
        EXPECT_EQ(show(found), show(listed({"a/x.pas"}, flavour()))) << "recursive " << recursive;
    }
}

TEST_P(FindFiles, RecursiveSearchDoesNotGoRoundADirectoryLoop) {
    // Links that the system shows as plain directories: two back to the top
    // would double the paths at every level and the walk would never end.
    disk.addFile("x.txt");
    disk.addFile("sub/y.txt");
    // s1 and sub/up are aliases that lead back to the top, and "other" is an alias of sub.
    disk.addDirectoryAlias("s1", ".");
    disk.addDirectoryAlias("sub/up", ".");
    disk.addDirectoryAlias("other", "sub");  // the same directory again, but not a loop
    // The expected list descends "other", which is not an ancestor, but neither s1 nor sub/up. So
    // only a directory that leads back to one already being walked is refused, not one merely seen
    // before.
    EXPECT_EQ(show(find("*.txt", true)), show(listed({"other/y.txt", "sub/y.txt", "x.txt"}, flavour())));
}

TEST_P(FindFiles, RecursiveOrder) {
    for (const char* file : {"B/x.pas", "a.pas", "sub/b.pas", "sub/deeper/c.pas", "z.pas", "sub/notes.txt"})
        disk.addFile(file);
    // Byte order puts "B" before "a". A directory's files come where its name sorts, so sub/...
    // comes before z.pas.
    const auto expected =
        show(listed({"B/x.pas", "a.pas", "sub/b.pas", "sub/deeper/c.pas", "z.pas"}, flavour()));
    EXPECT_EQ(show(find("*.pas", true)), expected);
    // A leading "./" is cleaned away, so the paths are identical.
    EXPECT_EQ(show(find("./*.pas", true)), expected);
}

// Recursive masks take their directory part as a literal root and their last element as the
// pattern to match at every level.
TEST_P(FindFiles, RecursiveSearch) {
    for (const char* file : {"a.pas", "unit1.pas", "src/a.pas", "src/sub/b.pas", "src/sub/unit1.pas",
                             "src/c.txt", "other/deep/unit1.pas", "src*/x.pas"})
        disk.addFile(file);
    const MaskCase cases[] = {
        {"below the root", "src/*.pas", {"src/a.pas", "src/sub/b.pas", "src/sub/unit1.pas"}},
        {"root is cleaned", "src/sub/../*.pas", {"src/a.pas", "src/sub/b.pas", "src/sub/unit1.pas"}},
        {"a name anywhere in the tree",
         "unit1.pas",
         {"other/deep/unit1.pas", "src/sub/unit1.pas", "unit1.pas"}},
        {"root taken literally", "src*/*.pas", {"src*/x.pas"}},
        {"missing root", "missing/*.pas", {}},
        {"missing wildcarded root", "mis*/*.pas", {}},
        {"root that is a file", "a.pas/a.pas", {"a.pas"}},
        {"malformed pattern matches nothing", "*.[tx", {}},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(show(find(c.mask, true)), show(listed(c.expected, flavour()))) << c.name << ": " << c.mask;
}

// b is hidden, so listing it fails. Both searches skip it without error, and a mask rooted in it
// yields nothing.
TEST_P(FindFiles, UnreadableDirectoriesArePassedOver) {
    for (const char* file : {"0.pas", "a/1.pas", "b/2.pas", "c/3.pas"}) disk.addFile(file);
    disk.hide("b");
    EXPECT_EQ(show(find("*/*.pas")), show(listed({"a/1.pas", "c/3.pas"}, flavour())));
    EXPECT_EQ(show(find("*.pas", true)), show(listed({"0.pas", "a/1.pas", "c/3.pas"}, flavour())));
    EXPECT_EQ(show(find("b/*.pas")), "[]");
    EXPECT_EQ(show(find("b/*.pas", true)), "[]");
}

TEST_P(FindFiles, ListingThatFailsPartWayGivesWhatItRead) {
    for (const char* file : {"a.pas", "b.pas", "c.pas", "d/e.pas", "d/f.pas"}) disk.addFile(file);
    // The fake lists in reverse name order: "d" and "c.pas" are read, then it fails.
    disk.failListingAfter(".", 2);
    // d fails before giving any entry, so nothing is found below it in either mode.
    disk.failListingAfter("d", 0);
    EXPECT_EQ(show(find("*.pas")), show({"c.pas"}));
    EXPECT_EQ(show(find("*.pas", true)), show({"c.pas"}));
    EXPECT_EQ(show(find("*/*.pas")), "[]");
}

// failStatus makes the status query for b.pas fail. The candidate is dropped without error, even
// when it is named exactly.
TEST_P(FindFiles, CandidateWhoseStatusFailsIsDropped) {
    for (const char* file : {"a.pas", "b.pas", "c.pas"}) disk.addFile(file);
    disk.failStatus("b.pas");
    EXPECT_EQ(show(find("*.pas")), show({"a.pas", "c.pas"}));
    EXPECT_EQ(show(find("b.pas")), "[]");
}

TEST_P(FindFiles, EachDirectoryIsListedOnce) {
    for (const char* file : {"a/x.pas", "a/b/y.pas", "c/z.pas", "t.txt"}) disk.addFile(file);
    ASSERT_TRUE(find("*/*.pas"));
    std::vector<std::string> plain = listings();
    // No directory appears twice in the plain multi-level search, even though a/b also exists.
    EXPECT_EQ(std::set<std::string>(plain.begin(), plain.end()).size(), plain.size()) << show(plain);

    disk.clearCalls();
    ASSERT_TRUE(find("*.pas", true));
    // The recursive walk lists the root and each subdirectory once, in walk order.
    EXPECT_EQ(show(listings()), show(listed({".", "a", "a/b", "c"}, flavour())));
    EXPECT_EQ(disk.count("kind"), 0u);
    // Only the root's kind is asked, with links not followed; every other kind comes from
    // listings.
    EXPECT_EQ(disk.count("kindNoFollow"), 1u) << "only the root";
}

// A listing that names every entry twice.
class RepeatingDisk : public FakeDisk {
public:
    using FakeDisk::FakeDisk;
    // Appends a copy of the entries, so every name arrives twice in one listing.
    std::optional<platform::Listing> list(const std::string& dir) override {
        auto listing = FakeDisk::list(dir);
        if (listing) {
            const auto once = listing->entries;
            listing->entries.insert(listing->entries.end(), once.begin(), once.end());
        }
        return listing;
    }
};

// Each mode must still return each path once.
TEST_P(FindFiles, NoPathTwice) {
    RepeatingDisk repeating{separatorsOf(flavour())};
    for (const char* file : {"a.pas", "s/b.pas", "s/c.pas"}) repeating.addFile(file);
    EXPECT_EQ(show(findFiles("*.pas", false, repeating, flavour())), show({"a.pas"}));
    EXPECT_EQ(show(findFiles("*/*.pas", false, repeating, flavour())),
              show(listed({"s/b.pas", "s/c.pas"}, flavour())));
    EXPECT_EQ(show(findFiles("*.pas", true, repeating, flavour())),
              show(listed({"a.pas", "s/b.pas", "s/c.pas"}, flavour())));
}

// head, then part so many times, then tail.
std::string chain(std::string_view head, std::string_view part, std::size_t times,
                  std::string_view tail = "") {
    std::string s(head);
    for (std::size_t i = 0; i < times; ++i) s += part;
    s += tail;
    return s;
}

// A mask fails as malformed, without touching the disk, once 10,000 elements follow its first
// wildcard element; empty elements count too. Elements before the wildcard are free, so 20,000 of
// them pass.
TEST_P(FindFiles, LevelLimit) {
    struct Row {
        const char* name;
        std::string mask;
        bool fails;
    };
    const Row rows[] = {
        {"9,999 elements behind the wildcard", chain("*", "/x", 9'999), false},
        {"10,000 elements behind the wildcard", chain("*", "/x", 10'000), true},
        {"empty elements count", chain("*", "/", 10'000), true},
        {"9,999 empty elements", chain("*", "/", 9'999), false},
        {"elements before the wildcard do not count", chain("", "x/", 20'000, "*"), false},
        {"counted from the first wildcard element", chain("a/*", "/x", 10'000), true},
    };
    for (const Row& r : rows) {
        // A fresh empty disk for each row means calls() covers that row alone, and a passing mask
        // gives "[]".
        FakeDisk empty{separatorsOf(flavour())};
        EXPECT_EQ(show(findFiles(r.mask, false, empty, flavour())), r.fails ? malformed : "[]") << r.name;
        if (r.fails) {
            EXPECT_TRUE(empty.calls().empty()) << r.name;
        }
    }
}

// A chain of directories "d" as deep as asked, each holding "f.pas" and the
// next "d", answered without building it. It is only asked about paths the
// search made from its listings: ".", then "d", "f.pas", "d/d", "d/f.pas"...
class DeepTree : public FakeDisk {
public:
    // The chain is never built: each query is answered from the path's depth.
    DeepTree(std::size_t depth, Flavour flavour) : FakeDisk(separatorsOf(flavour)), depth_(depth) {}

    std::optional<platform::Kind> kind(const std::string& path, bool) override {
        // The bool argument is ignored. Paths deeper than the tree do not exist, and any path
        // ending in f.pas is a file.
        if (depthOf(path) > depth_) return std::nullopt;
        return isFile(path) ? platform::Kind::file : platform::Kind::directory;
    }
    std::optional<platform::Listing> list(const std::string& dir) override {
        // Counts every listing, so RecursiveSearchOfADeepTree can check that each level is read
        // once.
        ++listings;
        const std::size_t levels = depthOf(dir);
        if (levels > depth_ || isFile(dir)) return std::nullopt;
        // Every level holds f.pas; each level but the deepest also holds the next d.
        platform::Listing listing{{1, levels, 0}, {{"f.pas", platform::Kind::file}}};
        if (levels < depth_) listing.entries.push_back({"d", platform::Kind::directory});
        return listing;
    }

    std::size_t listings = 0;

private:
    static bool isFile(const std::string& path) { return path.ends_with("f.pas"); }
    // The depth is the number of 'd' characters. This works because no other name here contains a
    // 'd': "d/d/f.pas" has depth 2, and "." has depth 0.
    static std::size_t depthOf(const std::string& path) {
        return static_cast<std::size_t>(std::count(path.begin(), path.end(), 'd'));
    }

    std::size_t depth_;
};

TEST_P(FindFiles, RecursiveSearchOfADeepTree) {
    // Levels 0 to 6,000 each hold one f.pas, which gives 6,001 results and 6,001 listings.
    constexpr std::size_t depth = 6'000;
    DeepTree tree(depth, flavour());
    const Found found = findFiles("*.pas", true, tree, flavour());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), depth + 1);
    const char sep = separator(flavour());
    // "d" sorts before "f.pas", so at each level the subtree comes first and the deepest file
    // leads the list.
    EXPECT_EQ(found->front(), chain("", std::string("d") + sep, depth, "f.pas"))
        << "deepest first: 'd' < 'f.pas'";
    EXPECT_EQ(found->back(), "f.pas");
    EXPECT_EQ(tree.listings, depth + 1);
}

TEST_P(FindFiles, PlainSearchOfADeepTree) {
    constexpr std::size_t depth = 9'000;
    DeepTree tree(depth, flavour());
    // 9,000 wildcard levels stay under the 10,000 limit and must reach the single file at the
    // bottom.
    const Found found = findFiles(chain("", "*/", depth, "f.pas"), false, tree, flavour());
    const char sep = separator(flavour());
    EXPECT_EQ(show(found), show({chain("", std::string("d") + sep, depth, "f.pas")}));
}

}  // namespace
}  // namespace kodrena::selection
