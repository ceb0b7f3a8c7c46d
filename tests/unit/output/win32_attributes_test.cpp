// What a Windows file keeps through a rewrite, what its backup is, and how
// files are shared while they are open.
#if KODRENA_WINDOWS
#include <windows.h>

#include <filesystem>

#include "output/backup.h"
#include "output/file_system.h"
#include "real_disk.h"

namespace kodrena::output {
namespace {

using testing::fromUtf8;
using testing::windowsMessage;

std::wstring wide(const std::string& path) { return fromUtf8(path).wstring(); }

DWORD attributes(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

struct Identity {
    FILETIME created{};
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
};

Identity identity(const std::string& path) {
    Identity id;
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    id.created = info.ftCreationTime;
    id.volume = info.dwVolumeSerialNumber;
    id.indexHigh = info.nFileIndexHigh;
    id.indexLow = info.nFileIndexLow;
    return id;
}

bool sameTime(FILETIME a, FILETIME b) { return CompareFileTime(&a, &b) == 0; }

// Writes over a file in place with plain calls, which keeps the creation
// time wherever the file system keeps creation times at all.
void overwriteInPlace(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "z", 1, &written, nullptr);
    CloseHandle(h);
}

class Win32FileTest : public testing::RealDisk {
protected:
    std::unique_ptr<OpenFile> open(const std::string& path) {
        auto f = realFileSystem().open(path);
        EXPECT_TRUE(f) << (f ? "" : describe(f.error()));
        return f ? std::move(*f) : nullptr;
    }
};

TEST_F(Win32FileTest, RewriteKeepsAttributesIdentityAndCreationTime) {
    const std::string path = at("hidden.txt");
    put(path, "old content");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const Identity before = identity(path);
    Sleep(20);

    auto file = open(path);
    ASSERT_TRUE(file);
    const auto r = file->rewrite(NewContent{"\xEF\xBB\xBF", "new and longer content"}, "old content");
    ASSERT_TRUE(r) << describe(r.error());
    file.reset();
    EXPECT_EQ(bytes(path), "\xEF\xBB\xBFnew and longer content");
    const DWORD kept = attributes(path);
    EXPECT_TRUE(kept & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(kept & FILE_ATTRIBUTE_SYSTEM);
    const Identity after = identity(path);
    EXPECT_EQ(after.volume, before.volume);
    EXPECT_EQ(after.indexHigh, before.indexHigh);
    EXPECT_EQ(after.indexLow, before.indexLow);

    // Some file systems (Wine's on Linux) show the change time as creation time.
    const std::string control = at("control.txt");
    put(control, "x");
    const Identity controlBefore = identity(control);
    Sleep(20);
    overwriteInPlace(control);
    if (!sameTime(identity(control).created, controlBefore.created))
        GTEST_SKIP() << "this file system does not keep creation times";
    EXPECT_TRUE(sameTime(after.created, before.created));
}

TEST_F(Win32FileTest, BackupOfAHiddenReadOnlyFileIsAnOrdinaryFile) {
    const std::string path = at("secret.txt");
    put(path, "content");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                                                           FILE_ATTRIBUTE_SYSTEM));
    auto file = open(path);
    ASSERT_TRUE(file);
    const auto name = writeBackup(*file, "content");
    ASSERT_TRUE(name) << describe(name.error());
    EXPECT_EQ(*name, path + ".~1~");
    const DWORD made = attributes(*name);
    EXPECT_FALSE(made & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM))
        << std::hex << made;
    EXPECT_EQ(bytes(*name), "content");
}

// Windows refuses to write a read-only file; so does the rewrite, also where
// the host lets an administrator through (Wine as root), and leaves nothing
// beside it.
TEST_F(Win32FileTest, ARewriteOfAReadOnlyFileFailsAtOpenAndChangesNothing) {
    const std::string path = at("ro.txt");
    put(path, "old");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    auto file = open(path);
    ASSERT_TRUE(file);
    const auto r = file->rewrite(NewContent{"\xEF\xBB\xBF", "new"}, "old");
    ASSERT_FALSE(r);
    EXPECT_EQ(describe(r.error()), "open " + path + ": " + windowsMessage(ERROR_ACCESS_DENIED));
    file.reset();
    EXPECT_EQ(bytes(path), "old");
    EXPECT_TRUE(attributes(path) & FILE_ATTRIBUTE_READONLY);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fromUtf8(dir()))) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Others may read and write a file this tool has open, and the tool may
// open a file that others share for reading and writing; anything less
// strict fails at "open" with the system's sharing-violation text.
TEST_F(Win32FileTest, SharingWithOtherHandles) {
    const std::string path = at("shared.txt");
    put(path, "shared");
    {
        HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        auto file = open(path);
        ASSERT_TRUE(file);
        const auto r = file->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes(), "shared");
        EXPECT_TRUE(file->rewrite(NewContent{{}, "changed"}, "shared"));
        CloseHandle(other);
    }
    {
        // Read by nobody else: the file cannot be opened for reading.
        HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto f = realFileSystem().open(path);
        ASSERT_FALSE(f);
        EXPECT_EQ(describe(f.error()), "open " + path + ": " + windowsMessage(ERROR_SHARING_VIOLATION));
        CloseHandle(other);
    }
    {
        // Written by nobody else: it is read, but not rewritten.
        auto file = open(path);
        ASSERT_TRUE(file);
        HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto w = file->rewrite(NewContent{{}, "again"}, "changed");
        ASSERT_FALSE(w);
        EXPECT_EQ(describe(w.error()), "open " + path + ": " + windowsMessage(ERROR_SHARING_VIOLATION));
        CloseHandle(other);
    }
    EXPECT_EQ(bytes(path), "changed");
}

}  // namespace
}  // namespace kodrena::output
#endif
