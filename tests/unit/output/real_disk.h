/*
 * Test helpers that run the tool's output steps against the real disk, each test in its own
 * temporary directory. convertPath chains resume, look, backup and rewrite in the run's order and
 * turns the outcome into one string to compare against. fromUtf8 and toUtf8 carry the tool's UTF-8
 * path strings to and from std::filesystem. HookedDisk forwards to the system disk and wraps every
 * File and NewFile it hands out, so its hook also sees calls made on them. Those wrappers hold a
 * reference to the HookedDisk's hook, so the HookedDisk must outlive every file opened through it.
 */
#pragma once
// A fresh temporary directory per test, with UTF-8 paths as the tool holds
// them, and the system's disk behind the seam, plain or with a hook ahead
// of every call.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "app/messages.h"
#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "output/backup.h"
#include "output/look.h"
#include "output/rewrite.h"
#include "platform/files.h"

#if KODRENA_WINDOWS
#include <windows.h>

#include "platform/win32/walk.h"
#else
#include "platform/posix/posix.h"
#endif

namespace kodrena::testing {

using platform::FileError;

inline std::string describe(const FileError& e) { return app::messages::describe(e); }

// The disk defaults to the system's, so a test passes a HookedDisk only where it wants to see or
// stop calls.
inline std::expected<std::unique_ptr<platform::File>, FileError> openPath(
    const std::string& path, platform::Disk& disk = platform::systemDisk()) {
    return disk.open(path);
}

// What the run does with a file it lists, but for the report: the
// unfinished rewrite first, then the look, the backup (unless `backup` is
// false) and the rewrite. "done", "resumed", "none" (nothing to do), or
// the failed step's text.
inline std::string convertPath(output::Journal& journal, const std::string& path, bool backup = true,
                               platform::Disk& disk = platform::systemDisk()) {
    auto file = disk.open(path);
    if (!file) return describe(file.error());
    // false makes this a real run: a record it can complete is completed here. The dry run, with
    // true, only reports it as pending.
    auto resumed = output::resume(journal, **file, false);
    if (!resumed) return describe(resumed.error());
    // A completed record already left the file converted, so no look or rewrite follows for it.
    if (*resumed == output::Resumed::finished) return "resumed";
    auto seen = output::look(**file);
    if (!seen) return describe(seen.error());
    // Files already UTF-8 with the mark, binary files and UTF-16 files are not rewritten.
    if (seen->encoding == encoding::Encoding::UTF8BOM || seen->binary || seen->utf16) return "none";
    // The mark always goes in front, and decoding from code page 1250 happens only for ANSI. Plain
    // ASCII "plain" thus becomes the mark followed by "plain", unchanged.
    const output::Conversion conversion{encoding::utf8BOM, seen->encoding == encoding::Encoding::ANSI};
    // Stays empty when backup is false, so the rewrite gets no backup to copy from.
    std::optional<output::Backup> made;
    if (backup) {
        auto b = output::writeBackup(**file, *seen);
        if (!b) return describe(b.error());
        made = std::move(*b);
    }
    auto written = output::rewrite(journal, **file, *seen, conversion, made);
    return written ? "done" : describe(written.error());
}
// The same as a run of its own: its journal ends with it.
inline std::string convertPath(const std::string& path, bool backup = true,
                               platform::Disk& disk = platform::systemDisk()) {
    output::Journal journal;
    return convertPath(journal, path, backup, disk);
}

inline std::filesystem::path fromUtf8(const std::string& s) {
    // Built from a u8string so the bytes are taken as UTF-8. A plain std::string would be read in
    // the native narrow encoding, which on Windows is the ANSI code page.
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string toUtf8(const std::filesystem::path& p) {
    // u8string yields UTF-8 on every platform, and its bytes are copied unchanged into a
    // std::string.
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The system's English text for a Windows error code, as the tool must show it.
inline std::string windowsMessage([[maybe_unused]] unsigned code) {
#if KODRENA_WINDOWS
    wchar_t buffer[300];
    // n is the count of wide characters written into the 300-character buffer, and 0 on failure.
    DWORD n = FormatMessageW(0x3200, nullptr, code, 0x0409, buffer, 300, nullptr);
    // Retries with no language given when the first call finds no text.
    if (n == 0) n = FormatMessageW(0x3200, nullptr, code, 0, buffer, 300, nullptr);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
    // The message ends in a line break that the tool's text does not carry, so the loop above
    // strips it. The rest goes through path to reach UTF-8.
    return toUtf8(std::filesystem::path(std::wstring(buffer, n)));
#else
    // Empty off Windows; the tests call this only when platform::isWindows is true.
    return {};
#endif
}

// The system's disk with `hook` run ahead of every call made through it or
// through what it opened, with the call's name and the full path it is
// about ("open", "stampNow", "createBeside", "new write", "publish", ...),
// so that a test can change the disk between two steps as another program
// would. A hook that answers false stops the call as a kill would: a call
// that can fail fails ("stopped") and removeBeside does nothing.
class HookedDisk final : public platform::Disk {
public:
    using Hook = std::function<bool(const std::string& call, const std::string& path)>;
    // Nested wrappers refer to this member, never to a copy of it.
    explicit HookedDisk(Hook hook) : hook_(std::move(hook)) {}

    std::optional<platform::Listing> list(const std::string& dir) override {
        // The hook's answer is ignored here and the call is always made, but the hook still sees
        // it, so a test that counts calls counts this one too.
        hook_("list", dir);
        return disk().list(dir);
    }
    std::optional<platform::Kind> kind(const std::string& path, bool followLast) override {
        hook_("kind", path);
        return disk().kind(path, followLast);
    }
    platform::Existence exists(const std::string& path) override {
        hook_("exists", path);
        return disk().exists(path);
    }
    std::expected<std::unique_ptr<platform::File>, FileError> open(const std::string& path) override {
        // A refusal never reaches the system disk.
        if (!hook_("open", path)) return stopped(platform::FileOp::open, path);
        auto file = disk().open(path);
        if (!file) return std::unexpected(std::move(file.error()));
        // Wrapped so that calls on the opened file also pass through the hook.
        return std::make_unique<File>(hook_, std::move(*file));
    }

private:
    // HookedDisk holds no disk of its own; every forwarded call goes to the system disk.
    static platform::Disk& disk() { return platform::systemDisk(); }
    static std::unexpected<FileError> stopped(platform::FileOp op, const std::string& path) {
        // The op is the one the refused step would have reported, and the message is "stopped".
        return std::unexpected(FileError{op, platform::Cause::system, path, "stopped"});
    }

    // Declared ahead because NewFile::copy, defined after the class, casts to it.
    class File;
    class NewFile final : public platform::NewFile {
    public:
        NewFile(Hook& hook, std::unique_ptr<platform::NewFile> inner, std::string path)
            : hook_(hook), inner_(std::move(inner)), path_(std::move(path)) {}
        std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
            if (!hook_("new write", path_)) return stopped(platform::FileOp::write, path_);
            return inner_->write(offset, bytes);
        }
        std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
            if (!hook_("new read", path_)) return stopped(platform::FileOp::read, path_);
            return inner_->read(offset, into);
        }
        std::expected<void, FileError> copy(platform::File& from, std::uint64_t offset,
                                            std::uint64_t length) override;
        std::expected<std::pair<platform::FileId, platform::Stamp>, FileError> publish() override {
            // Refused as an open failure, the same op that a publish onto a taken name reports.
            if (!hook_("publish", path_)) return stopped(platform::FileOp::open, path_);
            return inner_->publish();
        }
        void remove() noexcept override {
            // remove is noexcept and returns nothing, so a refusal simply leaves the file where it
            // is.
            if (hook_("new remove", path_)) inner_->remove();
        }

    private:
        Hook& hook_;
        std::unique_ptr<platform::NewFile> inner_;
        // The full sibling path computed by the File that created it, used only for the hook and
        // for errors.
        std::string path_;
    };

    class File final : public platform::File {
    public:
        File(Hook& hook, std::unique_ptr<platform::File> inner) : hook_(hook), inner_(std::move(inner)) {}
        // Lets NewFile::copy hand the system's own file to the system's copy.
        platform::File& inner() { return *inner_; }

        // These accessors pass straight through without the hook, so they never count as calls.
        const std::string& path() const override { return inner_->path(); }
        const std::string& name() const override { return inner_->name(); }
        platform::FileId directoryId() const override { return inner_->directoryId(); }
        platform::FileId id() const override { return inner_->id(); }
        platform::Stamp stamp() const override { return inner_->stamp(); }
        std::expected<platform::Stamp, FileError> stampNow() override {
            if (!hook_("stampNow", path())) return stopped(platform::FileOp::read, path());
            return inner_->stampNow();
        }
        std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
            if (!hook_("read", path())) return stopped(platform::FileOp::read, path());
            return inner_->read(offset, into);
        }
        std::uint64_t firstHole() override {
            // firstHole has no error channel, so the hook is told but cannot stop it.
            hook_("firstHole", path());
            return inner_->firstHole();
        }
        platform::Existence existsBeside(std::string_view sibling) override {
            // The hook gets the full sibling path, while the system file still gets the bare
            // sibling name.
            hook_("existsBeside", beside(sibling));
            return inner_->existsBeside(sibling);
        }
        std::expected<std::unique_ptr<platform::NewFile>, FileError> createBeside(std::string_view sibling,
                                                                                  Readers readers) override {
            const std::string at = beside(sibling);
            if (!hook_("createBeside", at)) return stopped(platform::FileOp::open, at);
            auto made = inner_->createBeside(sibling, readers);
            if (!made) return std::unexpected(std::move(made.error()));
            return std::make_unique<NewFile>(hook_, std::move(*made), at);
        }
        std::expected<std::optional<Sibling>, FileError> openBeside(std::string_view sibling) override {
            const std::string at = beside(sibling);
            if (!hook_("openBeside", at)) return stopped(platform::FileOp::open, at);
            auto opened = inner_->openBeside(sibling);
            // A failure, or no sibling found, is returned unchanged; only a sibling that was found
            // is wrapped.
            if (!opened || !*opened) return opened;
            return std::optional<Sibling>(
                Sibling{std::make_unique<File>(hook_, std::move((*opened)->file)), (*opened)->trusted});
        }
        void removeBeside(std::string_view sibling) noexcept override {
            if (hook_("removeBeside", beside(sibling))) inner_->removeBeside(sibling);
        }
        std::expected<void, FileError> openForWriting() override {
            if (!hook_("openForWriting", path())) return stopped(platform::FileOp::open, path());
            return inner_->openForWriting();
        }
        std::expected<bool, FileError> reserve(std::uint64_t length) override {
            if (!hook_("reserve", path())) return stopped(platform::FileOp::write, path());
            return inner_->reserve(length);
        }
        std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
            if (!hook_("write", path())) return stopped(platform::FileOp::write, path());
            return inner_->write(offset, bytes);
        }
        std::expected<void, FileError> setLength(std::uint64_t length) override {
            if (!hook_("setLength", path())) return stopped(platform::FileOp::write, path());
            return inner_->setLength(length);
        }
        std::expected<void, FileError> closeWriting() override {
            if (!hook_("closeWriting", path())) return stopped(platform::FileOp::close, path());
            return inner_->closeWriting();
        }

    private:
        std::string beside(std::string_view sibling) const {
            return platform::siblingPath(path(), name(), sibling);
        }
        Hook& hook_;
        std::unique_ptr<platform::File> inner_;
    };

    Hook hook_;
};

// The system's copy works on the system's own file: it is handed the one inside.
inline std::expected<void, FileError> HookedDisk::NewFile::copy(platform::File& from, std::uint64_t offset,
                                                                std::uint64_t length) {
    if (!hook_("new copy", path_)) return stopped(platform::FileOp::write, path_);
    // The system's copy needs the system's file, so a wrapped source is unwrapped. A source that
    // is not a HookedDisk::File is passed on as it is.
    auto* hooked = dynamic_cast<HookedDisk::File*>(&from);
    return inner_->copy(hooked != nullptr ? hooked->inner() : from, offset, length);
}

// The directories the system's disk keeps for the next walk, let go: a
// test reaches its tree from the start, and its tree can be removed.
inline void forgetDirectories() noexcept {
#if KODRENA_WINDOWS
    platform::win32::forgetDirectories();
#else
    platform::posix::forgetDirectories();
#endif
}

class RealDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared first, so no directory kept by an earlier test is reached in place of this
        // test's tree.
        forgetDirectories();
        std::random_device rd;
        // A random suffix keeps concurrent or leftover test directories apart; create_directories
        // throws if the directory cannot be made.
        root_ = std::filesystem::temp_directory_path() / ("kodrena-output-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        forgetDirectories();
        // The error_code overloads keep teardown from throwing, and any failure is ignored.
        std::error_code ec;
        // Read-only files cannot be removed on Windows.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        // Runs after the write bits are restored, which makes read-only files removable.
        std::filesystem::remove_all(root_, ec);
    }

    std::string dir() const { return toUtf8(root_); }
    // Joins with "/", so at("a.txt") is the root followed by "/a.txt". Slashes in name reach
    // subdirectories.
    std::string at(const std::string& name) const { return dir() + "/" + name; }

    static void put(const std::string& path, const std::string& content) {
        // Binary mode, so no line ending is translated and the bytes on disk are exactly content.
        std::ofstream out(fromUtf8(path), std::ios::binary);
        out << content;
        // ASSERT in a void helper returns only from put; the calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_TRUE(out.good()) << path;
    }
    static std::string bytes(const std::string& path) {
        // A file that cannot be opened yields an empty string.
        std::ifstream in(fromUtf8(path), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool there(const std::string& path) {
        std::error_code ec;
        // symlink_status treats a dangling link as present. An error gives a status that exists()
        // reads as absent.
        return std::filesystem::exists(std::filesystem::symlink_status(fromUtf8(path), ec));
    }
    static void makeReadOnly(const std::string& path) {
        using std::filesystem::perms;
        // Only the write bits of owner, group and others are removed; the read bits stay.
        std::filesystem::permissions(fromUtf8(path),
                                     perms::owner_write | perms::group_write | perms::others_write,
                                     std::filesystem::perm_options::remove);
    }
    // A privileged user (root on POSIX) writes read-only files all the same.
    static bool canWriteAnyway(const std::string& path) {
        // Append mode opens for writing without truncating the file, so the check leaves its
        // content intact.
        std::ofstream out(fromUtf8(path), std::ios::binary | std::ios::app);
        return out.is_open();
    }

private:
    std::filesystem::path root_;
};

// Changes the current directory for a scope.
class CurrentDirectory {
public:
    // The current directory is saved before the change. If the change throws, the destructor never
    // runs and nothing is restored.
    explicit CurrentDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(fromUtf8(path));
    }
    ~CurrentDirectory() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when the saved directory is
        // gone.
        std::filesystem::current_path(saved_, ec);
    }

private:
    std::filesystem::path saved_;
};

}  // namespace kodrena::testing
