// The form in which file paths reach the Win32 calls. Wine accepts long
// paths without the long form and opens some names as given that Windows
// cleans, so the form itself is checked here.
#if KODRENA_WINDOWS
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/wide_path.h"

namespace kodrena::platform::win32 {
namespace {

struct Row {
    const char* name;
    std::string path;
    std::wstring expected;
};

void check(const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(widenPath(r.path), r.expected) << r.name;
}

// The current directory in the long form, with a separator after it.
std::wstring here() {
    std::wstring cwd = std::filesystem::current_path().wstring();
    if (!cwd.ends_with(L'\\')) cwd += L'\\';
    if (cwd.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + cwd.substr(2);
    return L"\\\\?\\" + cwd;
}

TEST(WidenPath, AlwaysTheLongForm) {
    const std::string longName(300, 'n');
    const std::wstring wideLong(300, L'n');
    check({
        {"drive path, cleaned", "C:\\dir/./x.txt", L"\\\\?\\C:\\dir\\x.txt"},
        {"letters beyond ASCII", "C:\\\xC3\xA1rv\xC3\xADz.txt", L"\\\\?\\C:\\\u00E1rv\u00EDz.txt"},
        {"long path cleaned", "C:/dir/./skip/../" + longName + "/x.txt",
         L"\\\\?\\C:\\dir\\" + wideLong + L"\\x.txt"},
        {"runs of separators", "C:\\\\a//\\b", L"\\\\?\\C:\\a\\b"},
        {"short UNC path", "\\\\server\\share\\x.txt", L"\\\\?\\UNC\\server\\share\\x.txt"},
        {"long UNC path", "\\\\server\\share\\" + longName, L"\\\\?\\UNC\\server\\share\\" + wideLong},
        {"UNC with forward slashes", "//server/share/d/x", L"\\\\?\\UNC\\server\\share\\d\\x"},
        {"device path", "\\\\.\\C:\\dir\\x.txt", L"\\\\?\\C:\\dir\\x.txt"},
        {"device path with forward slashes, cleaned", "//./C:/dir/../x", L"\\\\?\\C:\\x"},
        {"device path with a question mark and slashes", "//?/C:/x", L"\\\\?\\C:\\x"},
        {"UNC device path", "\\\\.\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        // Other devices keep the form that shows they are devices.
        {"pipe", "\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {"pipe with forward slashes", "//./pipe/name", L"//./pipe/name"},
        {"NUL device", "\\\\.\\nul", L"\\\\.\\nul"},
        {"a volume itself", "\\\\.\\C:", L"\\\\.\\C:"},
        // The directory a listing appends "*" to, and roots.
        {"drive root", "C:\\", L"\\\\?\\C:\\"},
        {"share root", "\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
        {"trailing separator kept", "C:\\dir\\", L"\\\\?\\C:\\dir\\"},
        {"trailing slash kept", "C:/dir/", L"\\\\?\\C:\\dir\\"},
        // ".." folds as text and never climbs above a root, as the system does.
        {"dot dot at a drive root", "C:\\..\\x", L"\\\\?\\C:\\x"},
        {"dot dot at a share", "\\\\server\\share\\..\\..\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {"dot dot at a device", "\\\\.\\C:\\..\\x", L"\\\\?\\C:\\x"},
        {"dot dot after a name that the system would have cut", "C:\\d.\\..\\x.", L"\\\\?\\C:\\x."},
        // The long form and the system's own form already reach exact names.
        {"long form kept", "\\\\?\\C:\\" + longName, L"\\\\?\\C:\\" + wideLong},
        {"long form kept uncleaned", "\\\\?\\C:\\a\\..\\x.", L"\\\\?\\C:\\a\\..\\x."},
        {"system form kept", "\\??\\C:\\dir\\x.", L"\\??\\C:\\dir\\x."},
        // Past 248 characters GetFullPathNameW would read it as "\??\..." on the current drive.
        {"long system form kept", "\\??\\C:\\" + longName + "\\x.txt", L"\\??\\C:\\" + wideLong + L"\\x.txt"},
        {"empty", "", L""},
    });
}

// Names that a listing returns and the system's cleaning would change:
// each must reach that very entry.
TEST(WidenPath, NamesGoExactly) {
    check({
        {"trailing dot", "C:\\dir\\x.txt.", L"\\\\?\\C:\\dir\\x.txt."},
        {"trailing space", "C:\\dir\\y.txt ", L"\\\\?\\C:\\dir\\y.txt "},
        {"trailing dots and spaces", "C:\\dir\\z. . ", L"\\\\?\\C:\\dir\\z. . "},
        {"only dots is a name", "C:\\dir\\...", L"\\\\?\\C:\\dir\\..."},
        {"directories with a trailing dot and space", "C:\\d.\\e \\f", L"\\\\?\\C:\\d.\\e \\f"},
        {"backup of a name with a trailing dot", "C:\\dir\\x.txt..~1~", L"\\\\?\\C:\\dir\\x.txt..~1~"},
        {"nul with an extension", "C:\\dir\\nul.txt", L"\\\\?\\C:\\dir\\nul.txt"},
        {"con with an extension", "C:\\dir\\con.txt", L"\\\\?\\C:\\dir\\con.txt"},
        {"aux with an extension", "C:\\dir\\aux.txt", L"\\\\?\\C:\\dir\\aux.txt"},
        {"com1 with an extension", "C:\\dir\\COM1.txt", L"\\\\?\\C:\\dir\\COM1.txt"},
        {"lpt1 with an extension", "C:\\dir\\lpt1.txt", L"\\\\?\\C:\\dir\\lpt1.txt"},
        {"bare device name", "C:\\dir\\CON", L"\\\\?\\C:\\dir\\CON"},
        {"device name as a directory", "C:\\nul\\x", L"\\\\?\\C:\\nul\\x"},
        {"device name on a share", "\\\\server\\share\\prn", L"\\\\?\\UNC\\server\\share\\prn"},
        {"trailing dot on a device path", "\\\\.\\C:\\x.txt.", L"\\\\?\\C:\\x.txt."},
    });
}

// Relative paths start from the current directory, which only the system
// knows; the names after it still go exactly.
TEST(WidenPath, RelativePathsJoinTheCurrentDirectory) {
    const std::wstring cwd = here();
    const std::wstring drive = cwd.substr(4, 2);  // "Z:" under Wine
    const std::wstring parent = std::filesystem::current_path().parent_path().wstring();
    const std::wstring up = L"\\\\?\\" + parent + (parent.ends_with(L'\\') ? L"" : L"\\");
    const std::string longName(300, 'n');
    const std::wstring wideLong(300, L'n');
    ASSERT_EQ(drive[1], L':') << "the tests run on a drive";
    const std::string driveText(drive.begin(), drive.end());
    std::string manyUp;
    for (int i = 0; i < 64; ++i) manyUp += "..\\";
    check({
        {"relative path", "sub\\x.txt", cwd + L"sub\\x.txt"},
        {"long relative path", longName + "\\x.txt", cwd + wideLong + L"\\x.txt"},
        {"current directory", ".", cwd.substr(0, cwd.size() - 1)},
        {"dot slash", "./x.txt", cwd + L"x.txt"},
        {"trailing dot", "x.txt.", cwd + L"x.txt."},
        {"trailing space", "y.txt ", cwd + L"y.txt "},
        {"device name", "nul", cwd + L"nul"},
        {"device name with an extension", "con.txt", cwd + L"con.txt"},
        // How the search writes a listed name with a colon, so it is no drive.
        {"colon in a name", ".\\a:b", cwd + L"a:b"},
        {"dot dot climbs from the current directory", "..\\x.txt.", up + L"x.txt."},
        {"dot dot after a name", "sub\\..\\x.", cwd + L"x."},
        {"dot dot stops at the drive's root", manyUp + "x.", L"\\\\?\\" + drive + L"\\x."},
        {"drive-relative", driveText + "x.txt.", cwd + L"x.txt."},
        {"drive-relative dot", driveText + ".", cwd.substr(0, cwd.size() - 1)},
        {"drive-relative dot dot", driveText + "..\\x", up + L"x"},
        {"current drive's root", "\\dir\\x.", L"\\\\?\\" + drive + L"\\dir\\x."},
    });
}

// Where a path starts: what the walk takes for a root and passes over, and
// what it must not open at all.
TEST(PathStart, RootsDrivesAndDevices) {
    const struct {
        const char* name;
        std::wstring path;
        PathStart expected;
    } cases[] = {
        {"drive root", L"C:\\dir", {3, true, false}},
        {"drive root with a slash", L"C:/dir", {3, true, false}},
        {"share", L"\\\\server\\share\\dir", {15, true, false}},
        {"share without a separator after it", L"\\\\server\\share", {14, true, false}},
        {"long form drive", L"\\\\?\\C:\\dir", {7, true, false}},
        {"system form drive", L"\\??\\C:\\dir", {7, true, false}},
        {"long form share", L"\\\\?\\UNC\\server\\share\\dir", {21, true, false}},
        {"long form volume", L"\\\\?\\Volume{1}\\dir", {14, true, false}},
        {"device path to a drive", L"\\\\.\\C:\\dir", {7, true, false}},
        {"pipe", L"\\\\.\\pipe\\x", {0, false, true}},
        {"NUL device", L"\\\\.\\NUL", {0, false, true}},
        {"a volume itself", L"\\\\.\\C:", {0, false, true}},
        {"drive-relative", L"C:dir", {2, false, false}},
        {"the current drive's root", L"\\dir", {1, false, false}},
        {"relative", L"dir\\x", {0, false, false}},
        {"a colon in a name", L".\\a:b", {0, false, false}},
        {"empty", L"", {0, false, false}},
    };
    for (const auto& c : cases) {
        const PathStart got = pathStart(c.path);
        EXPECT_EQ(got.length, c.expected.length) << c.name;
        EXPECT_EQ(got.absolute, c.expected.absolute) << c.name;
        EXPECT_EQ(got.device, c.expected.device) << c.name;
    }
}

}  // namespace
}  // namespace kodrena::platform::win32
#endif
