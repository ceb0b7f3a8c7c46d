// The Win32 opened-file layer on the real disk: what is opened, how the file
// read is told from another put in its place, and how a backup appears.
#if KODRENA_WINDOWS
#include <windows.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>

#include "platform/files.h"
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
    for (const auto& e : std::filesystem::directory_iterator(fromUtf8(dir))) out.push_back(toUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

// The access list in the system's text form; empty when it cannot be read.
std::string daclOf(HANDLE h) {
    DWORD needed = 0;
    GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed);
    if (needed == 0 || !GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed)) return {};
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return {};
    std::string out = toUtf8(std::filesystem::path(text));
    LocalFree(text);
    return out;
}

std::string daclOf(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), READ_CONTROL, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string dacl = daclOf(h);
    CloseHandle(h);
    return dacl;
}

bool setDacl(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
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

FileId idOf(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << path;
    CloseHandle(h);
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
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

class Win32FilesTest : public testing::RealDisk {
protected:
    OpenedFile open(const std::string& path) {
        auto f = openFile(path);
        EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().message);
        return f ? std::move(*f) : OpenedFile{};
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
        const auto f = openFile(c.path);
        ASSERT_TRUE(f) << c.name << ": " << f.error().message;
        EXPECT_EQ(f->name, "x.txt") << c.name;
        EXPECT_EQ(f->fileName, "x.txt") << c.name;
        EXPECT_EQ(f->fileDirectory, f->directory) << c.name;
        EXPECT_EQ(f->id, id) << c.name;
        EXPECT_EQ(f->size, 7u) << c.name;
        const auto content = readFile(*f);
        ASSERT_TRUE(content) << c.name;
        EXPECT_EQ(content->bytes(), "content") << c.name;
    }
    // A file in the current directory, with no directory in its path.
    {
        const testing::CurrentDirectory inSub(at("sub"));
        const auto f = openFile("x.txt");
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(f->id, id);
        EXPECT_EQ(presenceBeside(*f, "x.txt"), Presence::exists);
    }
}

// Opening a device can have effects (a serial line, a tape), and a directory
// has no content: neither is opened for reading.
TEST_F(Win32FilesTest, WhatIsNoRegularFileIsNotOpened) {
    makeDirectory(at("a-directory"));
    const struct {
        const char* name;
        std::string path;
        FileOp op;
        Cause cause;
    } cases[] = {
        {"a directory", at("a-directory"), FileOp::read, Cause::isDirectory},
        {"a directory named with a separator at the end", at("a-directory") + "\\", FileOp::read, Cause::isDirectory},
        {"a directory named by its parent's entry", at("a-directory") + "\\..", FileOp::read, Cause::isDirectory},
        {"the null device in the device namespace", "\\\\.\\NUL", FileOp::read, Cause::notRegular},
        {"the console in the device namespace", "\\\\.\\CON", FileOp::read, Cause::notRegular},
        {"a pipe", "\\\\.\\pipe\\kodrena-none", FileOp::read, Cause::notRegular},
    };
    for (const auto& c : cases) {
        const auto f = openFile(c.path);
        ASSERT_FALSE(f) << c.name;
        EXPECT_EQ(f.error().op, c.op) << c.name;
        EXPECT_EQ(f.error().cause, c.cause) << c.name;
    }
    // A bare device name is not opened as the device, whichever way the
    // system takes it beside the current directory.
    const testing::CurrentDirectory here(dir());
    for (const char* name : {"NUL", "CON", "COM1"}) {
        const auto f = openFile(name);
        ASSERT_FALSE(f) << name;
        EXPECT_TRUE(f.error().cause == Cause::notRegular || f.error().message == windowsMessage(ERROR_FILE_NOT_FOUND))
            << name << ": " << f.error().message;
    }
}

TEST_F(Win32FilesTest, MissingFileAndMissingDirectoryOnTheWay) {
    const auto file = openFile(at("none.txt"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().op, FileOp::open);
    EXPECT_EQ(file.error().message, windowsMessage(ERROR_FILE_NOT_FOUND));
    // The same text as the system gives for a whole path through a missing
    // directory, or through a file taken for one.
    put(at("a-file"), "x");
    for (const std::string& path : {at("no-dir/x.txt"), at("no-dir/deeper/x.txt"), at("a-file/x.txt")}) {
        const auto f = openFile(path);
        ASSERT_FALSE(f) << path;
        EXPECT_EQ(f.error().op, FileOp::open) << path;
        EXPECT_EQ(f.error().message, windowsMessage(ERROR_PATH_NOT_FOUND)) << path;
    }
}

TEST_F(Win32FilesTest, ReadingStopsAtANulByteInTheHead) {
    const std::string text(100 * 1024, 'a');
    std::string late = text;
    late[80 * 1024] = '\0';
    std::string early = text;
    early[10] = '\0';
    const struct {
        const char* name;
        std::string content;
        bool heldNul;
        size_t size;  // of what is read
    } cases[] = {
        {"text, read whole", text, false, text.size()},
        {"a NUL past the head: read whole, the run finds it", late, false, late.size()},
        {"a NUL in the head: only the head", early, true, 64 * 1024},
        {"a small file with a NUL: all of it", std::string("ab\0cd", 5), true, 5},
        {"empty", "", false, 0},
    };
    for (const auto& c : cases) {
        put(at("f"), c.content);
        auto f = open(at("f"));
        const auto content = readFile(f);
        ASSERT_TRUE(content) << c.name;
        EXPECT_EQ(content->heldNul(), c.heldNul) << c.name;
        EXPECT_EQ(content->bytes(), std::string_view(c.content).substr(0, c.size)) << c.name;
    }
}

// A sparse file reads as NULs: it is known for a binary one at once,
// whatever its size (the system would otherwise make every byte of it).
TEST_F(Win32FilesTest, AHugeSparseFileIsReadOnlyAsFarAsItsHead) {
    const std::string path = at("sparse.bin");
    put(path, "");
    {
        HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr);
        LARGE_INTEGER size;
        size.QuadPart = LONGLONG{100} << 30;
        const bool grown = SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h);
        CloseHandle(h);
        if (!grown) GTEST_SKIP() << "this file system cannot hold a 100 GiB sparse file";
    }
    auto f = open(path);
    EXPECT_EQ(f.size, std::uint64_t{100} << 30);
    const auto content = readFile(f);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->heldNul());
    EXPECT_EQ(content->bytes().size(), 64u * 1024);
}

TEST_F(Win32FilesTest, AFileReplacedAfterItWasOpenedIsNotWritten) {
    const std::string path = at("t.txt");
    const struct {
        const char* name;
        void (*replace)(const std::string& path);
    } cases[] = {
        {"renamed away and another put in its place",
         [](const std::string& p) {
             ASSERT_TRUE(MoveFileW(wide(p).c_str(), wide(p + ".old").c_str()));
             put(p, "another");
         }},
        {"removed", [](const std::string& p) { ASSERT_TRUE(DeleteFileW(wide(p).c_str())); }},
        {"replaced by a directory",
         [](const std::string& p) {
             ASSERT_TRUE(DeleteFileW(wide(p).c_str()));
             ASSERT_TRUE(CreateDirectoryW(wide(p).c_str(), nullptr));
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(fromUtf8(path));
        std::filesystem::remove_all(fromUtf8(path + ".old"));
        put(path, "original");
        auto f = open(path);
        // While the file is held open for reading, nobody can rename or
        // remove it; the check holds where that hold is not kept.
        f.file.reset();
        c.replace(path);
        const auto w = openForWriting(f);
        ASSERT_FALSE(w) << c.name;
        EXPECT_EQ(w.error().op, FileOp::open) << c.name;
        EXPECT_TRUE(w.error().cause == Cause::replaced || w.error().cause == Cause::isDirectory) << c.name;
    }
    std::filesystem::remove_all(fromUtf8(path));
    put(path, "original");
    auto same = open(path);
    ASSERT_TRUE(openForWriting(same)) << "the very file opens for writing";
}

TEST_F(Win32FilesTest, AFileOpenForReadingCannotBeRenamedOrRemoved) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    EXPECT_FALSE(MoveFileW(wide(path).c_str(), wide(path + ".old").c_str()));
    EXPECT_FALSE(DeleteFileW(wide(path).c_str()));
    EXPECT_EQ(bytes(path), "original");
}

// Where the system lets a held directory be renamed (Wine does), another in
// its place holds another file: the identity check refuses that one too,
// whether the file read is still open or not.
TEST_F(Win32FilesTest, AFileInADirectorySwappedAfterItWasOpenedIsNotWritten) {
    const struct {
        const char* name;
        bool closeRead;
    } cases[] = {
        {"read handle still open", false},
        {"read handle closed", true},
    };
    for (const auto& c : cases) {
        const std::string sub = at(std::string("sub-") + (c.closeRead ? "closed" : "open"));
        makeDirectory(sub);
        put(sub + "/t.txt", "original");
        auto f = open(sub + "/t.txt");
        if (c.closeRead) f.file.reset();
        if (!MoveFileW(wide(sub).c_str(), wide(sub + ".moved").c_str()))
            GTEST_SKIP() << "a held directory cannot be renamed here";
        makeDirectory(sub);
        put(sub + "/t.txt", "another");
        const auto w = openForWriting(f);
        ASSERT_FALSE(w) << c.name;
        EXPECT_EQ(w.error().cause, Cause::replaced) << c.name;
        EXPECT_EQ(bytes(sub + "/t.txt"), "another") << c.name;
    }
}

// A tree's files come directory by directory: a directory is walked once and
// held for the files after it, which get the very same handle object.
TEST_F(Win32FilesTest, FilesOfOneDirectoryShareItsHeldHandle) {
    makeDirectory(at("a"));
    makeDirectory(at("b"));
    put(at("a/x.txt"), "in a");
    put(at("a/y.txt"), "also in a");
    put(at("b/x.txt"), "in b");
    const auto ax = openFile(at("a/x.txt"));
    const auto ay = openFile(at("a/y.txt"));
    ASSERT_TRUE(ax && ay);
    EXPECT_EQ(ax->directory, ay->directory);
    EXPECT_EQ(ay->fileDirectory, ay->directory);
    const auto bx = openFile(at("b/x.txt"));
    ASSERT_TRUE(bx);
    EXPECT_NE(bx->directory, ax->directory);
    EXPECT_EQ(bx->id, idOf(at("b/x.txt")));
    // The same relative name from another current directory is another file.
    for (const char* sub : {"a", "b"}) {
        const testing::CurrentDirectory here(at(sub));
        const auto f = openFile("x.txt");
        ASSERT_TRUE(f) << sub << ": " << f.error().message;
        EXPECT_EQ(f->id, idOf(at(std::string(sub) + "/x.txt"))) << sub;
        const auto content = readFile(*f);
        ASSERT_TRUE(content) << sub;
        EXPECT_EQ(content->bytes(), std::string("in ") + sub) << sub;
    }
}

TEST_F(Win32FilesTest, AReadOnlyFileIsNotOpenedForWriting) {
    const std::string path = at("ro.txt");
    put(path, "x");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    auto f = open(path);
    const auto w = openForWriting(f);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, windowsMessage(ERROR_ACCESS_DENIED));
}

TEST_F(Win32FilesTest, WritesReachOffsetsPastFourGibibytes) {
    const std::string path = at("distant.bin");
    put(path, "head");
    auto f = open(path);
    auto w = openForWriting(f);
    ASSERT_TRUE(w);
    const std::uint64_t distant = (std::uint64_t{5} << 30) + 3;
    if (!writeAt(*w, distant, "tail")) GTEST_SKIP() << "this file system cannot hold a file past 4 GiB";
    const auto length = lengthOf(*w);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, distant + 4);
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(distant);
    at.OffsetHigh = static_cast<DWORD>(distant >> 32);
    char got[4] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, got, 4, &n, &at));
    CloseHandle(h);
    EXPECT_EQ(std::string_view(got, n), "tail");
    ASSERT_TRUE(setLength(*w, 4));
    EXPECT_EQ(bytes(path), "head");
}

TEST_F(Win32FilesTest, ABackupNeverReplacesAnEntryAndLeavesNoTemporary) {
    const std::string path = at("t.txt");
    put(path, "original");
    const std::string_view parts[] = {"\xEF\xBB\xBF", "copy"};
    {
        auto f = open(path);
        ASSERT_TRUE(createBeside(f, "t.txt.~1~", parts));
    }
    EXPECT_EQ(bytes(at("t.txt.~1~")), "\xEF\xBB\xBF" "copy");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~"}));

    // Taken by a file and by a directory: both stay as they are.
    makeDirectory(at("t.txt.~2~"));
    for (const char* name : {"t.txt.~1~", "t.txt.~2~"}) {
        auto f = open(path);
        const auto r = createBeside(f, name, parts);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().cause, Cause::nameTaken) << name;
    }
    EXPECT_EQ(bytes(at("t.txt.~1~")), "\xEF\xBB\xBF" "copy");
    EXPECT_TRUE(std::filesystem::is_directory(fromUtf8(at("t.txt.~2~"))));
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~", "t.txt.~2~"}));
}

// A killed run can leave its temporary behind; the next backup of the same
// file clears it and is not stopped by it.
TEST_F(Win32FilesTest, ALeftoverTemporaryIsClearedByTheNextBackup) {
    const std::string path = at("t.txt");
    put(path, "original");
    put(at("t.txt.~kodrena-tmp~"), "half a co");
    auto f = open(path);
    const std::string_view parts[] = {"original"};
    ASSERT_TRUE(createBeside(f, "t.txt.~1~", parts));
    EXPECT_EQ(bytes(at("t.txt.~1~")), "original");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt", "t.txt.~1~"}));
}

// A name so long that the temporary would not fit still gets its backup.
TEST_F(Win32FilesTest, ABackupOfAFileWithALongName) {
    const std::string name(245, 'n');
    const std::string path = at(name);
    put(path, "original");
    auto f = open(path);
    const std::string_view parts[] = {"original"};
    const auto r = createBeside(f, name + ".~1~", parts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(bytes(path + ".~1~"), "original");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{name, name + ".~1~"}));
}

// Nobody may read the backup who could not read the original. Wine keeps no
// access list of its own: it shows one made from the Unix mode, and maps one
// that is set back to a mode; what it shows is compared here.
TEST_F(Win32FilesTest, ABackupHasTheOriginalsAccessList) {
    const std::string path = at("private.txt");
    put(path, "secret");
    const std::wstring user = userSid();
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + user + L")";
    ASSERT_TRUE(setDacl(path, sddl.c_str()));
    const std::string original = daclOf(path);
    ASSERT_FALSE(original.empty());
    const std::string inherited = [&] {
        put(at("plain.txt"), "x");
        return daclOf(at("plain.txt"));
    }();
    // Else the test could not tell a copied list from an inherited one.
    ASSERT_NE(original, inherited);

    auto f = open(path);
    const std::string_view parts[] = {"secret"};
    ASSERT_TRUE(createBeside(f, "private.txt.~1~", parts));
    EXPECT_EQ(daclOf(at("private.txt.~1~")), original);
    EXPECT_EQ(daclOf(path), original);
}

TEST_F(Win32FilesTest, RecordsBesideAFile) {
    const std::string path = at("t.txt");
    put(path, "original");
    auto f = open(path);
    {
        const auto none = openRecord(f, "t.txt.~rec~");
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    {
        auto made = createRecord(f, "t.txt.~rec~");
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE(writeAt(*made, 0, "state"));
        const auto again = createRecord(f, "t.txt.~rec~");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().cause, Cause::nameTaken);
    }
    {
        auto found = openRecord(f, "t.txt.~rec~");
        ASSERT_TRUE(found);
        ASSERT_TRUE(*found);
        const auto content = readAll(**found);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, "state");
    }
    removeBeside(f, "t.txt.~rec~");
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"t.txt"}));
    const auto whole = readAll(f.file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "original");

    makeDirectory(at("t.txt.~dir~"));
    const auto directory = openRecord(f, "t.txt.~dir~");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().cause, Cause::isDirectory);
}

TEST_F(Win32FilesTest, TheLinkRuleOverWhatThisSystemCanMake) {
    put(at("plain.txt"), "x");
    EXPECT_TRUE(linkTrusted(at("plain.txt"))) << "no link";
    EXPECT_FALSE(linkTrusted(at("missing.txt"))) << "unsure";

    makeDirectory(at("real"));
    put(at("real/x.txt"), "x");
    if (!makeJunction(at("junction"), at("real"))) GTEST_SKIP() << "no junctions here (Wine cannot make them)";
    // Our own junction: listed as a link, never as a directory, and followed.
    const auto entries = listDirectory(dir());
    ASSERT_TRUE(entries);
    const auto junction = std::find_if(entries->begin(), entries->end(), [](const Entry& e) { return e.name == "junction"; });
    ASSERT_NE(junction, entries->end());
    EXPECT_TRUE(junction->isLink);
    EXPECT_FALSE(junction->isDirectory);
    EXPECT_TRUE(linkTrusted(at("junction")));
    const auto through = openFile(at("junction/x.txt"));
    ASSERT_TRUE(through) << through.error().message;
    EXPECT_EQ(through->id, idOf(at("real/x.txt")));
    RemoveDirectoryW(wide(at("junction")).c_str());
}

}  // namespace
}  // namespace kodrena::platform
#endif
