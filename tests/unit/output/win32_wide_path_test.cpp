// The form in which file paths reach the Win32 calls. Wine accepts long
// paths without the long form, so the form itself is checked here.
#if KODRENA_WINDOWS
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/wide_path.h"

namespace kodrena::platform::win32 {
namespace {

TEST(WidenPath, LongFormOnlyPastTheClassicLimit) {
    const std::string longName(300, 'n');
    const std::wstring wideLong(300, L'n');
    const std::wstring cwd = std::filesystem::current_path().wstring();
    const struct {
        const char* name;
        std::string path;
        std::wstring expected;
    } cases[] = {
        {"short path as it is", "C:\\dir/./x.txt", L"C:\\dir/./x.txt"},
        {"short relative path as it is", "sub\\x.txt", L"sub\\x.txt"},
        {"letters beyond ASCII", "C:\\\xC3\xA1rv\xC3\xADz.txt", L"C:\\\u00E1rv\u00EDz.txt"},
        {"long path made absolute and cleaned", "C:/dir/./skip/../" + longName + "/x.txt",
         L"\\\\?\\C:\\dir\\" + wideLong + L"\\x.txt"},
        {"long UNC path", "\\\\server\\share\\" + longName, L"\\\\?\\UNC\\server\\share\\" + wideLong},
        {"long form kept", "\\\\?\\C:\\" + longName, L"\\\\?\\C:\\" + wideLong},
        {"long relative path joined to the current directory", longName + "\\x.txt",
         L"\\\\?\\" + cwd + (cwd.ends_with(L'\\') ? L"" : L"\\") + wideLong + L"\\x.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(widenPath(c.path), c.expected) << c.name;
}

}  // namespace
}  // namespace kodrena::platform::win32
#endif
