/*
 * Table tests for the path helpers in selection/paths.h, run under both flavours: volume prefix
 * length, wildcard detection, splitting, cleaning, directory and last element, and joining. Each
 * row gives a label, a flavour, an input and the expected output, and the loop prints the label
 * when a row fails. Windows rows mix '\' and '/' to show that both separate. POSIX rows show
 * backslash and colon as plain characters and "//" as no share.
 */
#include "selection/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kodrena::selection {
namespace {

// Short aliases keep each table row on one line.
constexpr Flavour win = Flavour::windows;
constexpr Flavour posix = Flavour::posix;

// A row for helpers that map one string to another string.
struct TextCase {
    const char* name;
    Flavour flavour;
    std::string input;
    std::string expected;
};

// expected is the byte length of the leading volume. For "\\host\\share\\a.pas" that is 2 + 4 + 1
// + 5 = 12. For the device UNC row it is "\\.\UNC\" (8) plus "host\" (5) plus "share" (5), which
// gives 18. A ".." as host, share or device element gives 0.
TEST(Paths, VolumePrefix) {
    struct Case {
        const char* name;
        Flavour flavour;
        std::string path;
        std::size_t expected;
    };
    const Case cases[] = {
        {"empty", win, "", 0},
        {"drive alone", win, "C:", 2},
        {"drive and path", win, "C:\\work\\a.pas", 2},
        {"drive relative", win, "C:a.pas", 2},
        {"any first byte before the colon", win, "1:x", 2},
        {"colon later is no drive", win, "ab:c", 0},
        {"rooted without volume", win, "\\work", 0},
        {"relative", win, "work\\a", 0},
        {"share", win, "\\\\host\\share\\a.pas", 12},
        {"share alone", win, "\\\\host\\share", 12},
        {"share with slashes", win, "//host/share/a.pas", 12},
        {"host only", win, "\\\\host", 6},
        {"host and separator", win, "\\\\host\\", 7},
        {"bare double separator", win, "\\\\", 2},
        {"device namespace", win, "\\\\.\\C:\\a", 6},
        {"long path namespace", win, "\\\\?\\C:\\a", 6},
        {"NT object namespace", win, "\\??\\C:\\a", 6},
        {"device prefix alone", win, "\\\\.", 3},
        {"device prefix and separator", win, "\\\\.\\", 4},
        {"device without further separator", win, "\\\\.\\pipe", 8},
        {"device UNC", win, "\\\\.\\UNC\\host\\share\\a", 18},
        {"long UNC, any case", win, "\\\\?\\unc\\host\\share\\a", 18},
        {"UNC as a longer element is a device", win, "\\\\.\\UNCX\\a", 8},
        {"dot not followed by separator is a host", win, "\\\\.x\\s\\a", 6},
        {"dot-dot host", win, "\\\\..\\share\\a", 0},
        {"dot-dot share", win, "\\\\host\\..\\a", 0},
        {"dot-dot device", win, "\\\\.\\..\\a", 0},
        {"dot-dot in device UNC", win, "\\\\?\\UNC\\..\\share", 0},
        {"dot-dot behind the prefix is fine", win, "\\\\host\\share\\..", 12},
        {"POSIX has no drive", posix, "C:", 0},
        {"POSIX has no share", posix, "//host/share", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(volumePrefix(c.path, c.flavour), c.expected) << c.name;
}

TEST(Paths, HoldsWildcards) {
    // '*', '?' and '[' each count, so even the long-path prefix "\\?\C:" holds a wildcard.
    for (const char* text : {"*", "a?", "[a]", "src/*.pas", "\\\\?\\C:"})
        EXPECT_TRUE(holdsWildcards(text)) << text;
    // ']' alone, '^', '!', '-' and backslash are not wildcards.
    for (const char* text : {"", "a]", "^!-\\", "src/a.pas"}) EXPECT_FALSE(holdsWildcards(text)) << text;
}

TEST(Paths, Split) {
    struct Case {
        const char* name;
        Flavour flavour;
        std::string path, dir, last;
    };
    // dir keeps its trailing separator and any volume, with separators left as typed. name is
    // whatever follows the last separator, and is empty when nothing does.
    const Case cases[] = {
        {"no directory", win, "*.pas", "", "*.pas"},
        {"mixed separators kept", win, "src/sub\\*.pas", "src/sub\\", "*.pas"},
        {"trailing separator", win, "src\\", "src\\", ""},
        {"drive relative", win, "C:*.pas", "C:", "*.pas"},
        {"drive root", win, "C:\\*.pas", "C:\\", "*.pas"},
        {"share root", win, "\\\\host\\share\\*.pas", "\\\\host\\share\\", "*.pas"},
        {"share alone is all volume", win, "\\\\host\\share", "\\\\host\\share", ""},
        {"POSIX splits at slash only", posix, "a\\b/c\\d", "a\\b/", "c\\d"},
        {"POSIX backslash is part of the name", posix, "a\\b", "", "a\\b"},
        {"POSIX root", posix, "/a", "/", "a"},
    };
    for (const Case& c : cases) {
        const SplitPath parts = split(c.path, c.flavour);
        EXPECT_EQ(parts.dir, c.dir) << c.name;
        EXPECT_EQ(parts.name, c.last) << c.name;
    }
}

TEST(Paths, Clean) {
    // Results use the flavour's separator and drop runs of separators, "." elements and folded
    // "x/.." pairs. Empty input becomes ".", leading ".." stays, and ".." at a root is dropped.
    // Under Windows, a first element holding a colon gets a ".\" prefix so that it cannot read as
    // a drive, as in "x/../a:b" giving ".\a:b".
    const TextCase cases[] = {
        {"runs, dot and dot-dot", win, "a//b/./c/..", "a\\b"},
        {"leading dot-dot stays", win, "../x", "..\\x"},
        {"dot-dot at the root goes", win, "\\..\\x", "\\x"},
        {"empty", win, "", "."},
        {"drive alone", win, "C:", "C:."},
        {"dot-dot cannot fold into dot-dot", win, "../../a/..", "..\\.."},
        {"folding past the start", win, "a/b/../../..", ".."},
        {"everything folds", win, "a/..", "."},
        {"dot", win, "./", "."},
        {"trailing separators", win, "a\\b\\\\", "a\\b"},
        {"root", win, "/", "\\"},
        {"drive root keeps its separator", win, "C:/..", "C:\\"},
        {"drive relative dot-dot stays", win, "C:..\\a", "C:..\\a"},
        {"drive relative folds to dot", win, "C:a\\..", "C:."},
        {"share alone unchanged", win, "//host/share", "\\\\host\\share"},
        {"share root", win, "\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
        {"bare double separator", win, "//", "\\\\"},
        {"device", win, "\\\\.\\C:\\a\\..", "\\\\.\\C:\\"},
        {"colon in a relative first element", win, "x/../a:b", ".\\a:b"},
        {"colon in first element", win, "ab:c\\d", ".\\ab:c\\d"},
        {"colon later is harmless", win, "a\\b:c", "a\\b:c"},
        {"POSIX runs, dot and dot-dot", posix, "a//b/./c/..", "a/b"},
        {"POSIX backslash is a character", posix, "a\\.\\b/./c", "a\\.\\b/c"},
        {"POSIX dot-dot at the root", posix, "/../x", "/x"},
        {"POSIX double slash", posix, "//x//", "/x"},
        {"POSIX drive-like text", posix, "C:", "C:"},
        {"POSIX colon needs no guard", posix, "x/../a:b", "a:b"},
        {"POSIX empty", posix, "", "."},
        {"POSIX leading dot-dot", posix, "../../a/..", "../.."},
    };
    for (const TextCase& c : cases) EXPECT_EQ(clean(c.input, c.flavour), c.expected) << c.name;
}

TEST(Paths, DirectoryPart) {
    // The directory of a mask, cleaned, or "." when there is none; wildcards in it stay literal
    // text, as in "src*".
    const TextCase cases[] = {
        {"name only", win, "*.pas", "."},
        {"dot", win, "./*.pas", "."},
        {"two levels", win, "src/sub/*.pas", "src\\sub"},
        {"drive relative", win, "C:*.pas", "C:."},
        {"drive path", win, "C:\\work\\*.pas", "C:\\work"},
        {"drive root", win, "C:\\*.pas", "C:\\"},
        {"share root", win, "\\\\host\\share\\*.pas", "\\\\host\\share\\"},
        {"share alone", win, "\\\\host\\share", "\\\\host\\share"},
        {"trailing separator", win, "src/", "src"},
        {"root", win, "/*.pas", "\\"},
        {"cleaned", win, "a/../../b/./*.pas", "..\\b"},
        {"wildcards taken literally", win, "src*/*.pas", "src*"},
        {"POSIX", posix, "src\\x/sub/*.pas", "src\\x/sub"},
        {"POSIX name only", posix, "a\\*.pas", "."},
        {"POSIX root", posix, "/*.pas", "/"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(directoryPart(c.input, c.flavour), c.expected) << c.name;
}

TEST(Paths, LastElement) {
    // Trailing separators are ignored. A path that is only a root or volume gives the flavour's
    // separator, and empty input gives ".".
    const TextCase cases[] = {
        {"pattern", win, "src/*.pas", "*.pas"},
        {"dot", win, "./*.pas", "*.pas"},
        {"trailing slash", win, "src/", "src"},
        {"trailing backslash", win, "src\\", "src"},
        {"drive alone", win, "C:", "\\"},
        {"drive root", win, "C:\\", "\\"},
        {"drive relative", win, "C:a.pas", "a.pas"},
        {"root", win, "\\", "\\"},
        {"share", win, "\\\\host\\share", "\\"},
        {"empty", win, "", "."},
        {"POSIX backslash is a character", posix, "a/b\\c", "b\\c"},
        {"POSIX trailing backslash kept", posix, "src\\", "src\\"},
        {"POSIX root", posix, "//", "/"},
        {"POSIX drive-like text", posix, "C:", "C:"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(lastElement(c.input, c.flavour), c.expected) << c.name;
}

TEST(Paths, Join) {
    struct Case {
        const char* name;
        Flavour flavour;
        // The name_ field carries an underscore because name already holds the row label.
        std::string dir, name_, expected;
    };
    // A "." directory is left out of the result, and "C:." joins as "C:a.pas". The result is
    // cleaned, so "src/./sub" loses its dot. A name with a colon is guarded under Windows only.
    const Case cases[] = {
        {"current directory", win, ".", "a.pas", "a.pas"},
        {"directory", win, "src", "a.pas", "src\\a.pas"},
        {"drive current directory", win, "C:.", "a.pas", "C:a.pas"},
        {"drive root", win, "C:\\", "a.pas", "C:\\a.pas"},
        {"drive alone", win, "C:", "a.pas", "C:a.pas"},
        {"trailing slash", win, "src/", "a", "src\\a"},
        {"share", win, "\\\\host\\share", "a", "\\\\host\\share\\a"},
        {"parent", win, "..", "a", "..\\a"},
        {"cleaned", win, "src/./sub", "a", "src\\sub\\a"},
        {"colon name guarded", win, ".", "a:b", ".\\a:b"},
        {"empty directory", win, "", "a", "a"},
        {"POSIX current directory", posix, ".", "a", "a"},
        {"POSIX backslash in name", posix, "src", "a\\b", "src/a\\b"},
        {"POSIX colon is plain", posix, "C:", "a", "C:/a"},
        {"POSIX root", posix, "/", "a", "/a"},
    };
    for (const Case& c : cases) EXPECT_EQ(join(c.dir, c.name_, c.flavour), c.expected) << c.name;
}

}  // namespace
}  // namespace kodrena::selection
