// What a Windows file keeps when it is written in place, what a file made
// beside it is, and how files are shared while they are open.
#if KODRENA_WINDOWS
#include <windows.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/win32/walk.h"
#include "real_disk.h"

namespace kodrena::platform {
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
    std::unique_ptr<File> open(const std::string& path) {
        auto f = systemDisk().open(path);
        EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().message);
        return f ? std::move(*f) : nullptr;
    }
    // Writes `content` over the file in place, as a rewrite does.
    static std::expected<void, FileError> writeInPlace(File& f, std::string_view content) {
        if (auto r = f.openForWriting(); !r) return r;
        if (auto r = f.reserve(content.size()); !r) return std::unexpected(r.error());
        if (auto r = f.write(0, content); !r) return r;
        if (auto r = f.setLength(content.size()); !r) return r;
        return f.closeWriting();
    }
};

TEST_F(Win32FileTest, WritingInPlaceKeepsAttributesIdentityAndCreationTime) {
    const std::string path = at("hidden.txt");
    put(path, "old content");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const Identity before = identity(path);
    Sleep(20);

    auto file = open(path);
    ASSERT_TRUE(file);
    const auto r = writeInPlace(*file, "\xEF\xBB\xBFnew and longer content");
    ASSERT_TRUE(r) << r.error().message;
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

TEST_F(Win32FileTest, ACopyOfAHiddenReadOnlyFileIsAnOrdinaryFile) {
    const std::string path = at("secret.txt");
    put(path, "content");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    auto file = open(path);
    ASSERT_TRUE(file);
    auto made = file->createBeside("secret.txt.~1~", File::Readers::likeFile);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE((*made)->copy(*file, 0, file->stamp().size));
    const auto published = (*made)->publish();
    ASSERT_TRUE(published) << published.error().message;
    made->reset();
    const DWORD attributesMade = attributes(path + ".~1~");
    EXPECT_FALSE(attributesMade & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM))
        << std::hex << attributesMade;
    EXPECT_EQ(bytes(path + ".~1~"), "content");
}

// Windows refuses to write a read-only file; so does the seam, also where
// the host lets an administrator through (Wine as root), and leaves nothing
// beside it.
TEST_F(Win32FileTest, WritingAReadOnlyFileFailsAtOpenAndChangesNothing) {
    const std::string path = at("ro.txt");
    put(path, "old");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    auto file = open(path);
    ASSERT_TRUE(file);
    const auto r = writeInPlace(*file, "\xEF\xBB\xBFnew");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().op, FileOp::open);
    EXPECT_EQ(r.error().path, path);
    EXPECT_EQ(r.error().message, windowsMessage(ERROR_ACCESS_DENIED));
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
        std::string content(16, '\0');
        const auto n = file->read(0, content);
        ASSERT_TRUE(n);
        EXPECT_EQ(content.substr(0, *n), "shared");
        EXPECT_TRUE(writeInPlace(*file, "changed"));
        CloseHandle(other);
    }
    {
        // Read by nobody else: the file cannot be opened for reading.
        HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto f = systemDisk().open(path);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().op, FileOp::open);
        EXPECT_EQ(f.error().message, windowsMessage(ERROR_SHARING_VIOLATION));
        CloseHandle(other);
    }
    {
        // Written by nobody else: it is read, but not written.
        auto file = open(path);
        ASSERT_TRUE(file);
        HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        const auto w = writeInPlace(*file, "again");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().op, FileOp::open);
        EXPECT_EQ(w.error().message, windowsMessage(ERROR_SHARING_VIOLATION));
        CloseHandle(other);
    }
    EXPECT_EQ(bytes(path), "changed");
}

}  // namespace
}  // namespace kodrena::platform
#endif
