// The Win32 seam on the real disk: what is opened, how it is named and
// reached, and how a file made beside another appears.
#if KODRENA_WINDOWS
#include <windows.h>
// After <windows.h>, which they need.
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/win32/walk.h"
#include "real_disk.h"

namespace kodrena::platform {
namespace {

using testing::fromUtf8;
using testing::toUtf8;
using testing::windowsMessage;

std::wstring wide(const std::string& path) { return fromUtf8(path).wstring(); }
void makeDirectory(const std::string& path) { std::filesystem::create_directories(fromUtf8(path)); }

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fromUtf8(dir)))
        out.push_back(toUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

// The access list in the system's text form; empty when it cannot be read.
std::string daclOf(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), READ_CONTROL, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    DWORD needed = 0;
    GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed);
    const bool read =
        needed != 0 && GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed);
    CloseHandle(h);
    LPWSTR text = nullptr;
    if (!read || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                     sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return {};
    std::string out = toUtf8(std::filesystem::path(text));
    LocalFree(text);
    return out;
}

bool setDacl(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    HANDLE h = CreateFileW(wide(path).c_str(), WRITE_DAC, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    LocalFree(sd);
    return ok;
}

// The running user's SID in text form.
std::wstring userSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// By the system's own query, which the seam's cheaper ones must agree with.
FileId idOf(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << path;
    CloseHandle(h);
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

// A junction at `at` to the directory `target`, where the file system can
// make one (Wine cannot).
bool makeJunction(const std::string& at, const std::string& target) {
    if (!CreateDirectoryW(wide(at).c_str(), nullptr)) return false;
    const std::wstring full = std::filesystem::absolute(fromUtf8(target)).wstring();
    const std::wstring substitute = L"\\??\\" + full;
    // The mount point layout: tag, sizes, then both names, each ended by a NUL.
    std::vector<BYTE> buffer(64 + (substitute.size() + full.size() + 2) * sizeof(wchar_t));
    auto* p = buffer.data();
    const auto subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const auto printBytes = static_cast<WORD>(full.size() * sizeof(wchar_t));
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD dataBytes = static_cast<WORD>(8 + subBytes + 2 + printBytes + 2);
    const WORD fields[] = {0, subBytes, static_cast<WORD>(subBytes + 2), printBytes};
    std::memcpy(p, &tag, 4);
    std::memcpy(p + 4, &dataBytes, 2);
    std::memcpy(p + 8, fields, sizeof fields);
    std::memcpy(p + 16, substitute.data(), subBytes);
    std::memcpy(p + 16 + subBytes + 2, full.data(), printBytes);
    HANDLE h = CreateFileW(wide(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD n = 0;
    const bool ok = h != INVALID_HANDLE_VALUE &&
                    DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, p, 8 + dataBytes, nullptr, 0, &n, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) RemoveDirectoryW(wide(at).c_str());
    return ok;
}

std::string readAll(File& f) {
    std::string out(static_cast<std::size_t>(f.stamp().size) + 16, '\0');
    const auto got = f.read(0, out);
    EXPECT_TRUE(got) << f.path();
    out.resize(got ? *got : 0);
    return out;
}

class Win32FilesTest : public testing::RealDisk {
protected:
    std::unique_ptr<File> open(const std::string& path) {
        auto f = systemDisk().open(path);
        EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().message);
        return f ? std::move(*f) : nullptr;
    }
    // A sibling made and published with `content`.
    static std::expected<std::pair<FileId, Stamp>, FileError> make(
        File& f, const std::string& name, std::string_view content,
        File::Readers readers = File::Readers::likeFile) {
        auto made = f.createBeside(name, readers);
        if (!made) return std::unexpected(made.error());
        if (auto w = (*made)->write(0, content); !w) return std::unexpected(w.error());
        return (*made)->publish();
    }
};

TEST_F(Win32FilesTest, OpensAListedFileByAnyFormOfItsPath) {
    makeDirectory(at("sub"));
    put(at("sub/x.txt"), "content");
    const testing::CurrentDirectory here(dir());
    const std::string full = toUtf8(std::filesystem::absolute(fromUtf8(at("sub/x.txt"))).make_preferred());
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"forward slashes", at("sub/x.txt")},
        {"backslashes", dir() + "\\sub\\x.txt"},
        {"doubled separator", dir() + "\\sub\\\\x.txt"},
        {"a dot on the way", dir() + "\\.\\sub\\x.txt"},
        {"a parent on the way", dir() + "\\sub\\..\\sub\\x.txt"},
        {"relative", "sub\\x.txt"},
        {"relative with a dot", ".\\sub\\x.txt"},
        {"long form", "\\\\?\\" + full},
    };
    const FileId id = idOf(at("sub/x.txt"));
    for (const auto& c : cases) {
        const auto f = systemDisk().open(c.path);
        ASSERT_TRUE(f) << c.name << ": " << f.error().message;
        EXPECT_EQ((*f)->path(), c.path) << c.name;
        EXPECT_EQ((*f)->name(), "x.txt") << c.name;
        EXPECT_EQ((*f)->id(), id) << c.name;
        EXPECT_EQ((*f)->stamp().size, 7u) << c.name;
        EXPECT_EQ(readAll(**f), "content") << c.name;
    }
    // A file in the current directory, with no directory in its path.
    {
        const testing::CurrentDirectory inSub(at("sub"));
        const auto f = systemDisk().open("x.txt");
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ((*f)->id(), id);
        EXPECT_EQ((*f)->existsBeside("x.txt"), Existence::exists);
    }
}

// Opening a device can have effects (a serial line, a tape), and a directory
// has no content: neither is opened for reading.
TEST_F(Win32FilesTest, WhatIsNoRegularFileIsNotOpened) {
    makeDirectory(at("a-directory"));
    const struct {
        const char* name;
        std::string path;
        Cause cause;
    } cases[] = {
        {"a directory", at("a-directory"), Cause::isDirectory},
        {"a directory named with a separator at the end", at("a-directory") + "\\", Cause::isDirectory},
        {"a directory named by its parent's entry", at("a-directory") + "\\..", Cause::isDirectory},
        {"a drive's root", dir().substr(0, 3), Cause::isDirectory},
        {"the null device in the device namespace", "\\\\.\\NUL", Cause::notRegular},
        {"the console in the device namespace", "\\\\.\\CON", Cause::notRegular},
        {"a pipe", "\\\\.\\pipe\\kodrena-none", Cause::notRegular},
    };
    for (const auto& c : cases) {
        const auto f = systemDisk().open(c.path);
        ASSERT_FALSE(f) << c.name;
        EXPECT_EQ(f.error().op, FileOp::read) << c.name;
        EXPECT_EQ(f.error().cause, c.cause) << c.name;
        EXPECT_EQ(f.error().path, c.path) << c.name;
    }
    // A bare device name is not opened as the device, whichever way the
    // system takes it beside the current directory.
    const testing::CurrentDirectory here(dir());
    for (const char* name : {"NUL", "CON", "COM1"}) {
        const auto f = systemDisk().open(name);
        ASSERT_FALSE(f) << name;
        EXPECT_TRUE(f.error().cause == Cause::notRegular ||
                    f.error().message == windowsMessage(ERROR_FILE_NOT_FOUND))
            << name << ": " << f.error().message;
    }
}

TEST_F(Win32FilesTest, MissingFileAndMissingDirectoryOnTheWay) {
    const auto file = systemDisk().open(at("none.txt"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().op, FileOp::open);
    EXPECT_EQ(file.error().message, windowsMessage(ERROR_FILE_NOT_FOUND));
    // The same text as the system gives for a whole path through a missing
    // directory, or through a file taken for one.
    put(at("a-file"), "x");
    for (const std::string& path : {at("no-dir/x.txt"), at("no-dir/deeper/x.txt"), at("a-file/x.txt")}) {
        const auto f = systemDisk().open(path);
        ASSERT_FALSE(f) << path;
        EXPECT_EQ(f.error().op, FileOp::open) << path;
        EXPECT_EQ(f.error().message, windowsMessage(ERROR_PATH_NOT_FOUND)) << path;
    }
}

// A read stops only where the buffer is full or the file ends.
TEST_F(Win32FilesTest, ReadsAtOffsetsUntilFullOrTheEnd) {
    put(at("f"), "0123456789");
    auto f = open(at("f"));
    ASSERT_TRUE(f);
    const struct {
        const char* name;
        std::uint64_t offset;
        std::size_t size;
        std::string expected;
    } cases[] = {
        {"from the start, full", 0, 4, "0123"},
        {"in the middle", 3, 4, "3456"},
        {"to the end exactly", 6, 4, "6789"},
        {"past the end: what there is", 8, 4, "89"},
        {"at the end", 10, 4, ""},
        {"far beyond the end", std::uint64_t{5} << 30, 4, ""},
    };
    for (const auto& c : cases) {
        std::string buffer(c.size, '?');
        const auto got = f->read(c.offset, buffer);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(buffer.substr(0, *got), c.expected) << c.name;
    }
}

// A sparse file reads as NULs where it has holes; where the system tells
// them, the first one is found without reading.
TEST_F(Win32FilesTest, TheFirstHoleOfASparseFile) {
    const std::string path = at("sparse.bin");
    put(path, std::string(4096, 'x'));
    {
        HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        const bool sparse = DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr);
        LARGE_INTEGER size;
        size.QuadPart = LONGLONG{100} << 30;
        const bool grown = sparse && SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
        CloseHandle(h);
        if (!grown) GTEST_SKIP() << "this file system cannot hold a 100 GiB sparse file";
    }
    auto f = open(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stamp().size, std::uint64_t{100} << 30);
    const std::uint64_t hole = f->firstHole();
    if (hole == f->stamp().size && (GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE) == 0)
        GTEST_SKIP() << "this file system does not show the file as sparse";
    EXPECT_GE(hole, 4096u);
    EXPECT_LT(hole, f->stamp().size);
    // A file without holes: its size.
    put(at("plain"), "abc");
    EXPECT_EQ(open(at("plain"))->firstHole(), 3u);
}

TEST_F(Win32FilesTest, AFileOpenForReadingCannotBeRenamedOrRemoved) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    EXPECT_FALSE(MoveFileW(wide(path).c_str(), wide(path + ".old").c_str()));
    EXPECT_FALSE(DeleteFileW(wide(path).c_str()));
    EXPECT_EQ(bytes(path), "original");
}

// Where the system lets a held directory be renamed (Wine does), the file
// put in the place of the one read is never written: the one read is, where
// it can still be reached by its handle, and otherwise nothing.
TEST_F(Win32FilesTest, AFileInADirectorySwappedAfterItWasOpenedIsTheOnlyOneWritten) {
    const std::string sub = at("sub");
    makeDirectory(sub);
    put(sub + "/t.txt", "original");
    auto f = open(sub + "/t.txt");
    ASSERT_TRUE(f);
    if (!MoveFileW(wide(sub).c_str(), wide(sub + ".moved").c_str()))
        GTEST_SKIP() << "a held directory cannot be renamed here";
    makeDirectory(sub);
    put(sub + "/t.txt", "another");
    const auto opened = f->openForWriting();
    if (opened) {
        ASSERT_TRUE(f->write(0, "ORIG"));
        ASSERT_TRUE(f->closeWriting());
        EXPECT_EQ(bytes(sub + ".moved/t.txt"), "ORIGinal");
    } else {
        EXPECT_EQ(opened.error().cause, Cause::replaced);
        EXPECT_EQ(bytes(sub + ".moved/t.txt"), "original");
    }
    EXPECT_EQ(bytes(sub + "/t.txt"), "another");
}

// A tree's files come directory by directory, and the directories reached
// are kept for the next files: a file must still be the one its path names,
// from whichever directory and current directory it is asked.
TEST_F(Win32FilesTest, EachPathReachesItsOwnFileWhateverWasReachedBefore) {
    makeDirectory(at("a/deep"));
    makeDirectory(at("b"));
    put(at("a/x.txt"), "in a");
    put(at("a/deep/x.txt"), "in a/deep");
    put(at("b/x.txt"), "in b");
    for (const char* sub : {"a", "a/deep", "b", "a", "a/deep", "a"}) {
        const std::string path = at(std::string(sub) + "/x.txt");
        auto f = open(path);
        ASSERT_TRUE(f) << sub;
        EXPECT_EQ(f->id(), idOf(path)) << sub;
        EXPECT_EQ(readAll(*f), std::string("in ") + sub) << sub;
    }
    // The same relative name from another current directory is another file.
    for (const char* sub : {"a", "b", "a/deep", "a"}) {
        const testing::CurrentDirectory here(at(sub));
        auto f = open("x.txt");
        ASSERT_TRUE(f) << sub;
        EXPECT_EQ(f->id(), idOf(at(std::string(sub) + "/x.txt"))) << sub;
        EXPECT_EQ(readAll(*f), std::string("in ") + sub) << sub;
    }
}

TEST_F(Win32FilesTest, AReadOnlyFileIsNotOpenedForWriting) {
    const std::string path = at("ro.txt");
    put(path, "x");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    auto f = open(path);
    ASSERT_TRUE(f);
    const auto w = f->openForWriting();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().op, FileOp::open);
    EXPECT_EQ(w.error().path, path);
    EXPECT_EQ(w.error().message, windowsMessage(ERROR_ACCESS_DENIED));
    // Made read-only after it was opened: as refused.
    put(at("late.txt"), "x");
    auto late = open(at("late.txt"));
    ASSERT_TRUE(SetFileAttributesW(wide(at("late.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(late->stampNow());
    EXPECT_FALSE(late->openForWriting());
}

TEST_F(Win32FilesTest, WritesReachOffsetsPastFourGibibytes) {
    const std::string path = at("distant.bin");
    put(path, "head");
    auto f = open(path);
    ASSERT_TRUE(f->openForWriting());
    const std::uint64_t distant = (std::uint64_t{5} << 30) + 3;
    if (!f->write(distant, "tail")) GTEST_SKIP() << "this file system cannot hold a file past 4 GiB";
    const auto now = f->stampNow();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size, distant + 4);
    std::string got(4, '\0');
    const auto n = f->read(distant, got);
    ASSERT_TRUE(n);
    EXPECT_EQ(got.substr(0, *n), "tail");
    ASSERT_TRUE(f->setLength(4));
    ASSERT_TRUE(f->closeWriting());
    EXPECT_EQ(bytes(path), "head");
}

// Room is reserved without the size changing, and a length the file has
// already is left alone.
TEST_F(Win32FilesTest, ReservingAndSettingTheLengthKeepWhatIsThere) {
    const std::string path = at("t.txt");
    put(path, "0123456789");
    auto f = open(path);
    ASSERT_TRUE(f->openForWriting());
    for (const std::uint64_t length : {std::uint64_t{4}, std::uint64_t{10}, std::uint64_t{1} << 20}) {
        const auto reserved = f->reserve(length);
        ASSERT_TRUE(reserved) << length << ": " << reserved.error().message;
        EXPECT_EQ(bytes(path), "0123456789") << length;
    }
    ASSERT_TRUE(f->setLength(10));
    ASSERT_TRUE(f->setLength(12));
    ASSERT_TRUE(f->closeWriting());
    EXPECT_EQ(bytes(path), std::string("0123456789\0\0", 12));
}

// What the run compares to tell a changed file: another program's write
// changes it, reading does not.
TEST_F(Win32FilesTest, TheStampChangesWithTheContent) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    const auto same = f->stampNow();
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, f->stamp());
    Sleep(20);
    HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(other, "O", 1, &n, nullptr);
    CloseHandle(other);
    const auto changed = f->stampNow();
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, f->stamp());
    EXPECT_EQ(changed->size, f->stamp().size);
}

TEST_F(Win32FilesTest, ANewFileNeverReplacesAnEntryAndLeavesNoTemporary) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    const auto made = make(*f, "t.txt.~1~",
                           "\xEF\xBB\xBF"
                           "copy");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(bytes(at("t.txt.~1~")),
              "\xEF\xBB\xBF"
              "copy");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~"}));
    // What it tells of itself is what opening it shows: the run compares them.
    {
        auto backup = open(at("t.txt.~1~"));
        ASSERT_TRUE(backup);
        EXPECT_EQ(made->first, backup->id());
        EXPECT_EQ(made->first, idOf(at("t.txt.~1~")));
        EXPECT_EQ(made->second, backup->stamp());
    }

    // Taken by a file and by a directory: both stay as they are.
    makeDirectory(at("t.txt.~2~"));
    for (const char* name : {"t.txt.~1~", "t.txt.~2~"}) {
        const auto r = make(*f, name, "again");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().cause, Cause::nameTaken) << name;
        EXPECT_EQ(r.error().path, at(name)) << name;
    }
    EXPECT_EQ(bytes(at("t.txt.~1~")),
              "\xEF\xBB\xBF"
              "copy");
    EXPECT_TRUE(std::filesystem::is_directory(fromUtf8(at("t.txt.~2~"))));
    // Dropped before it is published: nothing stays.
    {
        auto dropped = f->createBeside("t.txt.~3~", File::Readers::likeFile);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE((*dropped)->write(0, "half"));
    }
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~", "t.txt.~2~"}));
}

// While it is made, no other run can open or clear it; what was put in
// reads back.
TEST_F(Win32FilesTest, ANewFileIsHeldForThisRunAlone) {
    put(at("t.txt"), "original");
    auto f = open(at("t.txt"));
    auto made = f->createBeside("t.txt.~1~", File::Readers::likeFile);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->write(0, "abc"));
    ASSERT_TRUE((*made)->write(5, "f"));
    std::string back(8, '?');
    const auto n = (*made)->read(0, back);
    ASSERT_TRUE(n);
    EXPECT_EQ(back.substr(0, *n), std::string("abc\0\0f", 6));
    const std::wstring temporary = wide(at("t.txt.~kodrena-tmp~"));
    HANDLE other = CreateFileW(temporary.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_FALSE(DeleteFileW(temporary.c_str()));
    // Another run's is in use, not a leftover to clear.
    auto second = open(at("t.txt"));
    const auto beside = second->createBeside("t.txt.~2~", File::Readers::likeFile);
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error().cause, Cause::inUse);
    // Published, it is still held and written (a record says what is in
    // progress), and taken away again by its handle.
    ASSERT_TRUE((*made)->publish());
    const auto found = second->openBeside("t.txt.~1~");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().cause, Cause::inUse);
    ASSERT_TRUE((*made)->write(0, "ABC"));
    (*made)->remove();
    made->reset();
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt"}));
    // Dropped once published, it stays.
    ASSERT_TRUE(make(*f, "t.txt.~2~", "kept"));
    EXPECT_EQ(bytes(at("t.txt.~2~")), "kept");
}

TEST_F(Win32FilesTest, ACopyTakesTheFilesBytesOrStopsWhereItEnds) {
    put(at("t.txt"), "0123456789");
    auto f = open(at("t.txt"));
    {
        auto made = f->createBeside("t.txt.~1~", File::Readers::likeFile);
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->write(0, "head:"));
        ASSERT_TRUE((*made)->copy(*f, 5, 10));
        ASSERT_TRUE((*made)->publish());
    }
    EXPECT_EQ(bytes(at("t.txt.~1~")), "head:0123456789");
    auto made = f->createBeside("t.txt.~2~", File::Readers::likeFile);
    ASSERT_TRUE(made);
    const auto cut = (*made)->copy(*f, 0, 11);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().op, FileOp::read);
    EXPECT_EQ(cut.error().cause, Cause::cutShort);
    EXPECT_EQ(cut.error().path, at("t.txt"));
}

// A killed run can leave its temporary behind; the next new file beside the
// same file clears it and is not stopped by it.
TEST_F(Win32FilesTest, ALeftoverTemporaryIsClearedByTheNextNewFile) {
    const std::string path = at("t.txt");
    put(path, "original");
    put(at("t.txt.~kodrena-tmp~"), "half a co");
    auto f = open(path);
    ASSERT_TRUE(make(*f, "t.txt.~1~", "original"));
    EXPECT_EQ(bytes(at("t.txt.~1~")), "original");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~"}));
}

// A name so long that the temporary would not fit still gets its backup.
TEST_F(Win32FilesTest, ANewFileBesideAFileWithALongName) {
    const std::string name(245, 'n');
    const std::string path = at(name);
    put(path, "original");
    auto f = open(path);
    const auto r = make(*f, name + ".~1~", "original");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bytes(path + ".~1~"), "original");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{name, name + ".~1~"}));
}

// Nobody may read the backup who could not read the original. Wine keeps no
// access list of its own: it shows one made from the Unix mode, and maps one
// that is set back to a mode; what it shows is compared here.
TEST_F(Win32FilesTest, ANewFileHasTheOriginalsAccessList) {
    const std::string path = at("private.txt");
    put(path, "secret");
    const std::wstring user = userSid();
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + user + L")";
    ASSERT_TRUE(setDacl(path, sddl.c_str()));
    const std::string original = daclOf(path);
    ASSERT_FALSE(original.empty());
    put(at("plain.txt"), "x");
    // Else the test could not tell a copied list from an inherited one.
    ASSERT_NE(original, daclOf(at("plain.txt")));

    auto f = open(path);
    // Both files a run makes beside it: a backup, then a record.
    ASSERT_TRUE(make(*f, "private.txt.~1~", "secret"));
    ASSERT_TRUE(make(*f, "private.txt.~rec~", "secret too"));
    EXPECT_EQ(daclOf(at("private.txt.~1~")), original);
    EXPECT_EQ(daclOf(at("private.txt.~rec~")), original);
    EXPECT_EQ(daclOf(path), original);

    // One for the running user alone, beside a file anyone may read: it has
    // the list that gives the user alone access, not the file's.
    put(at("open.txt"), "x");
    put(at("control.txt"), "x");
    const std::wstring onlyUser = L"D:P(A;;FA;;;" + user + L")";
    ASSERT_TRUE(setDacl(at("control.txt"), onlyUser.c_str()));
    auto open = this->open(at("open.txt"));
    ASSERT_TRUE(make(*open, "open.txt.~rec~", "ours", File::Readers::onlyUs));
    EXPECT_EQ(daclOf(at("open.txt.~rec~")), daclOf(at("control.txt")));
    EXPECT_NE(daclOf(at("open.txt.~rec~")), daclOf(at("open.txt")));
}

TEST_F(Win32FilesTest, SiblingsBesideAFile) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    {
        const auto none = f->openBeside("t.txt.~rec~");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    ASSERT_TRUE(make(*f, "t.txt.~rec~", "state"));
    {
        auto found = f->openBeside("t.txt.~rec~");
        ASSERT_TRUE(found) << found.error().message;
        ASSERT_TRUE(*found);
        EXPECT_TRUE((*found)->trusted);
        EXPECT_EQ((*found)->file->path(), at("t.txt.~rec~"));
        EXPECT_EQ((*found)->file->name(), "t.txt.~rec~");
        EXPECT_EQ(readAll(*(*found)->file), "state");
        // Held: another run finds it in use.
        auto second = open(path);
        const auto again = second->openBeside("t.txt.~rec~");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().cause, Cause::inUse);
        // Removed while held, it is gone once let go.
        f->removeBeside("t.txt.~rec~");
    }
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt"}));
    EXPECT_EQ(readAll(*f), "original");

    // A second name of another file tells nothing of this one.
    put(at("other.txt"), "other");
    if (CreateHardLinkW(wide(at("t.txt.~two~")).c_str(), wide(at("other.txt")).c_str(), nullptr)) {
        auto linked = f->openBeside("t.txt.~two~");
        ASSERT_TRUE(linked && *linked);
        EXPECT_FALSE((*linked)->trusted);
    }
    makeDirectory(at("t.txt.~dir~"));
    const auto directory = f->openBeside("t.txt.~dir~");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().cause, Cause::isDirectory);
    EXPECT_EQ(directory.error().path, at("t.txt.~dir~"));
}

TEST_F(Win32FilesTest, WhetherANameIsInUse) {
    put(at("t.txt"), "x");
    makeDirectory(at("d"));
    auto f = open(at("t.txt"));
    const struct {
        const char* name;
        std::string sibling;
        Existence expected;
    } cases[] = {
        {"a file", "t.txt", Existence::exists},
        {"a directory", "d", Existence::exists},
        {"nothing", "t.txt.~1~", Existence::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f->existsBeside(c.sibling), c.expected) << c.name;
        EXPECT_EQ(systemDisk().exists(at(c.sibling)), c.expected) << c.name;
    }
    // A name too long for any file system is what the system says of it:
    // bad on Windows, missing under Wine (whose create then says why); never
    // in use, and the same beside a file as by its path.
    const std::string tooLong(300, 'n');
    const Existence beside = f->existsBeside(tooLong);
    EXPECT_TRUE(beside == Existence::badName || beside == Existence::missing) << static_cast<int>(beside);
    EXPECT_EQ(systemDisk().exists(at(tooLong)), beside) << "a name too long, by its path";
    EXPECT_EQ(systemDisk().exists(at("none/t.txt")), Existence::missing) << "a missing directory";
}

TEST_F(Win32FilesTest, ListingAndKinds) {
    put(at("f.txt"), "x");
    makeDirectory(at("d"));
    makeDirectory(at("empty"));
    const auto listing = systemDisk().list(dir());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->id, idOf(dir()));
    std::vector<std::pair<std::string, Kind>> entries;
    for (const Entry& e : listing->entries) entries.emplace_back(e.name, e.kind);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, Kind>>{
                           {"d", Kind::directory}, {"empty", Kind::directory}, {"f.txt", Kind::file}}));
    const auto empty = systemDisk().list(at("empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(systemDisk().list(at("none")));
    EXPECT_FALSE(systemDisk().list(at("f.txt")));
    EXPECT_EQ(systemDisk().kind(at("f.txt"), true), Kind::file);
    EXPECT_EQ(systemDisk().kind(at("d"), false), Kind::directory);
    EXPECT_EQ(systemDisk().kind(at("d") + "\\", true), Kind::directory);
    EXPECT_EQ(systemDisk().kind("\\\\.\\NUL", true), Kind::other);
    EXPECT_EQ(systemDisk().kind(at("none"), true), std::nullopt);
}

TEST_F(Win32FilesTest, TheLinkRuleOverWhatThisSystemCanMake) {
    makeDirectory(at("real"));
    put(at("real/x.txt"), "x");
    if (!makeJunction(at("junction"), at("real")))
        GTEST_SKIP() << "no junctions here (Wine cannot make them)";
    // Our own junction: listed as a link, never as a directory, and followed.
    const auto listing = systemDisk().list(dir());
    ASSERT_TRUE(listing);
    const auto junction = std::find_if(listing->entries.begin(), listing->entries.end(),
                                       [](const Entry& e) { return e.name == "junction"; });
    ASSERT_NE(junction, listing->entries.end());
    EXPECT_EQ(junction->kind, Kind::link);
    EXPECT_EQ(systemDisk().kind(at("junction"), false), Kind::link);
    EXPECT_EQ(systemDisk().kind(at("junction"), true), Kind::directory);
    {
        auto through = systemDisk().open(at("junction/x.txt"));
        ASSERT_TRUE(through) << through.error().message;
        EXPECT_EQ((*through)->id(), idOf(at("real/x.txt")));
    }
    win32::forgetDirectories();
    RemoveDirectoryW(wide(at("junction")).c_str());
}

}  // namespace
}  // namespace kodrena::platform
#endif
