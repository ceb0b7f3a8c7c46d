// The search over the system's own file system, in a fresh temporary
// directory; masks carry that directory's path, so the current directory
// never changes.
#include <gtest/gtest.h>

#if !KODRENA_WINDOWS
#include <pwd.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/system.h"
#include "selection/find_files.h"

namespace kodrena::selection {
namespace {

namespace fs = std::filesystem;

std::string toUtf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class FindFilesOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kodrena-selection-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The temporary directory as the tool holds paths: UTF-8, the system's separator.
    std::string dir() const { return toUtf8(root_); }
    void addFile(const std::string& relative) {
        const fs::path path = root_ / fromUtf8(relative);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "x";
        ASSERT_TRUE(fs::is_regular_file(path)) << relative;
    }
    // Paths below the directory as the search lists them: relative parts
    // written with '/', the system's separator in the list.
    std::vector<std::string> below(std::vector<std::string> relatives) const {
        for (std::string& r : relatives) {
            for (char& c : r)
                if (c == '/') c = separator(hostFlavour);
            r = dir() + separator(hostFlavour) + r;
        }
        return relatives;
    }
    static std::vector<std::string> found(const std::string& mask, bool recursive) {
        auto result = findFiles(mask, recursive);
        EXPECT_TRUE(result) << mask << ": " << result.error();
        return result ? *result : std::vector<std::string>{};
    }
    // A symbolic link, when the system lets us make one.
    bool addLink(const std::string& relative, const std::string& target, bool toDirectory) {
        std::error_code ec;
        const fs::path path = root_ / fromUtf8(relative), to = root_ / fromUtf8(target);
        if (toDirectory)
            fs::create_directory_symlink(to, path, ec);
        else
            fs::create_symlink(to, path, ec);
        return !ec;
    }

    fs::path root_;
};

TEST_F(FindFilesOnDisk, PlainSearchIsCaseSensitiveAndSorted) {
    for (const char* f : {"b.pas", "A.pas", "c.PAS", "c.txt", "d.pas/inner.pas", "\xC5\x91.txt"}) addFile(f);
    EXPECT_EQ(found(dir() + "/*.pas", false), below({"A.pas", "b.pas"}));
    EXPECT_EQ(found(dir() + "/?.txt", false), below({"c.txt", "\xC5\x91.txt"})) << "one letter of two bytes";
    EXPECT_EQ(found(dir() + "/*/*.pas", false), below({"d.pas/inner.pas"}))
        << "files are no directories to list";
}

TEST_F(FindFilesOnDisk, MaskWithoutWildcardsIsListedAsTyped) {
    addFile("sub/a.pas");
    EXPECT_EQ(found(dir() + "/sub/a.pas", false), std::vector<std::string>{dir() + "/sub/a.pas"});
    EXPECT_EQ(found(dir() + "/sub", false), std::vector<std::string>{});
    EXPECT_EQ(found(dir() + "/sub/", false), std::vector<std::string>{});
    EXPECT_EQ(found(dir() + "/missing.pas", false), std::vector<std::string>{});
    if (platform::isWindows) {
        // The system finds the name whatever its case; the list keeps the typed text.
        EXPECT_EQ(found(dir() + "/SUB/A.PAS", false), std::vector<std::string>{dir() + "/SUB/A.PAS"});
    }
}

TEST_F(FindFilesOnDisk, RecursiveSearchIsDepthFirstInNameOrder) {
    for (const char* f : {"B/x.pas", "a.pas", "sub/b.pas", "sub/deeper/c.pas", "z.pas", "sub/notes.txt"})
        addFile(f);
    EXPECT_EQ(found(dir() + "/*.pas", true),
              below({"B/x.pas", "a.pas", "sub/b.pas", "sub/deeper/c.pas", "z.pas"}));
    EXPECT_EQ(found(dir() + "/sub/*.pas", true), below({"sub/b.pas", "sub/deeper/c.pas"}));
    EXPECT_EQ(found(dir() + "/su*/*.pas", true), std::vector<std::string>{}) << "the root is taken literally";
    EXPECT_EQ(found(dir() + "/missing/*.pas", true), std::vector<std::string>{});
}

TEST_F(FindFilesOnDisk, Links) {
    addFile("dir/x.pas");
    addFile("t.txt");
    if (!addLink("f.pas", "t.txt", false) || !addLink("l.pas", "dir", true) ||
        !addLink("dir/loop", "dir", true))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(found(dir() + "/*.pas", false), below({"f.pas"}));
    EXPECT_EQ(found(dir() + "/*/x.pas", false), below({"dir/x.pas", "l.pas/x.pas"}));
    // Never entered, so the loop cannot trap the walk; listed like files.
    EXPECT_EQ(found(dir() + "/*", true), below({"dir/loop", "dir/x.pas", "f.pas", "l.pas", "t.txt"}));
}

#if !KODRENA_WINDOWS
// A link is followed only when it is ours or its owner owns what it leads
// to: a plain mask does not search through another user's link to our
// directory, and the link rule admits his link to his own.
TEST_F(FindFilesOnDisk, AnotherUsersLinkIsNotSearchedThrough) {
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    if (nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
    addFile("dir/x.pas");
    addFile("his/x.pas");
    ASSERT_EQ(::chown((root_ / "his").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(addLink("ours", "dir", true) && addLink("theirs", "dir", true) &&
                addLink("his-own", "his", true));
    for (const char* link : {"theirs", "his-own"})
        ASSERT_EQ(::lchown((root_ / link).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(found(dir() + "/*/x.pas", false),
              below({"dir/x.pas", "his/x.pas", "his-own/x.pas", "ours/x.pas"}));
    EXPECT_EQ(found(dir() + "/theirs/*.pas", false), std::vector<std::string>{});
    EXPECT_EQ(found(dir() + "/theirs/*.pas", true), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace kodrena::selection
