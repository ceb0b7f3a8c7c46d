#pragma once
// A fresh temporary directory per test, with UTF-8 paths as the tool holds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "output/file_system.h"

#if KODRENA_WINDOWS
#include <windows.h>
#endif

namespace kodrena::testing {

// Whole-path forms of the opened-file operations, for tests.
inline std::expected<output::Content, output::FileError> readPath(const std::string& path) {
    auto file = output::realFileSystem().open(path);
    if (!file) return std::unexpected(file.error());
    return (*file)->read();
}
inline std::expected<void, output::FileError> rewritePath(const std::string& path, const output::NewContent& content,
                                                          std::string_view original) {
    auto file = output::realFileSystem().open(path);
    if (!file) return std::unexpected(file.error());
    auto written = (*file)->rewrite(content, original);
    output::realFileSystem().finish();
    return written;
}
// Creates base + suffix beside the existing file `base`.
inline std::expected<void, output::FileError> createBesidePath(const std::string& base, const std::string& suffix,
                                                               std::string_view content) {
    auto file = output::realFileSystem().open(base);
    if (!file) return std::unexpected(file.error());
    const std::string_view parts[] = {content};
    return (*file)->createBeside(suffix, parts);
}

inline std::filesystem::path fromUtf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string toUtf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The system's English text for a Windows error code, as the tool must show it.
inline std::string windowsMessage([[maybe_unused]] unsigned code) {
#if KODRENA_WINDOWS
    wchar_t buffer[300];
    DWORD n = FormatMessageW(0x3200, nullptr, code, 0x0409, buffer, 300, nullptr);
    if (n == 0) n = FormatMessageW(0x3200, nullptr, code, 0, buffer, 300, nullptr);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
    return toUtf8(std::filesystem::path(std::wstring(buffer, n)));
#else
    return {};
#endif
}

class RealDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("kodrena-output-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        // What the run keeps between files (a directory held open, its record) goes first.
        output::realFileSystem().finish();
        std::error_code ec;
        // Read-only files cannot be removed on Windows.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }

    std::string dir() const { return toUtf8(root_); }
    std::string at(const std::string& name) const { return dir() + "/" + name; }

    static void put(const std::string& path, const std::string& content) {
        std::ofstream out(fromUtf8(path), std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }
    static std::string bytes(const std::string& path) {
        std::ifstream in(fromUtf8(path), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void makeReadOnly(const std::string& path) {
        using std::filesystem::perms;
        std::filesystem::permissions(fromUtf8(path),
                                     perms::owner_write | perms::group_write | perms::others_write,
                                     std::filesystem::perm_options::remove);
    }
    // A privileged user (root on POSIX) writes read-only files all the same.
    static bool canWriteAnyway(const std::string& path) {
        std::ofstream out(fromUtf8(path), std::ios::binary | std::ios::app);
        return out.is_open();
    }

private:
    std::filesystem::path root_;
};

// Changes the current directory for a scope.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(fromUtf8(path));
    }
    ~CurrentDirectory() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }

private:
    std::filesystem::path saved_;
};

}  // namespace kodrena::testing
