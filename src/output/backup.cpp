#include "output/backup.h"

#include <algorithm>

namespace kodrena::output {

namespace {

constexpr const char* badNameText = "the backup name is too long or not allowed on this file system";
constexpr const char* exhaustedText =
    "no free backup name: every number up to this one is taken or cannot be checked";

std::string backupSuffix(std::int64_t number) { return ".~" + std::to_string(number) + "~"; }

std::string backupName(const std::string& path, std::int64_t number) { return path + backupSuffix(number); }

struct Candidate {
    std::int64_t number;
    std::string name;
};

// `exists` answers for a number's candidate.
template <typename Exists>
std::expected<Candidate, FileError> findFree(const std::string& path, Exists&& exists, std::int64_t first) {
    for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= backupNumberLimit; ++n) {
        std::string name = backupName(path, n);
        switch (exists(n, name)) {
            case Existence::missing:
                return Candidate{n, std::move(name)};
            case Existence::badName:
                return std::unexpected(FileError{"open", std::move(name), badNameText});
            case Existence::exists:
            case Existence::failed:
                break;
        }
    }
    // Named after the last number the search may use: that is where it ran out.
    return std::unexpected(FileError{"open", backupName(path, backupNumberLimit), exhaustedText});
}

}  // namespace

std::expected<std::string, FileError> createBackupPath(const std::string& path, FileSystem& fs,
                                                       std::int64_t first) {
    auto found = findFree(path, [&](std::int64_t, const std::string& name) { return fs.exists(name); }, first);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->name);
}

namespace {

// `create` makes the copy under a suffix.
template <typename Create>
std::expected<std::string, FileError> writeBackupWith(OpenFile& file, Create&& create) {
    const auto exists = [&](std::int64_t n, const std::string&) { return file.existsBeside(backupSuffix(n)); };
    // Every round starts above the last number tried, so this ends with the search.
    for (std::int64_t first = 1;;) {
        auto found = findFree(file.path(), exists, first);
        if (!found) return std::unexpected(std::move(found.error()));
        auto created = create(backupSuffix(found->number));
        if (created) return std::move(found->name);
        if (!created.error().nameTaken) return std::unexpected(std::move(created.error()));
        first = found->number + 1;
    }
}

}  // namespace

std::expected<std::string, FileError> writeBackup(OpenFile& file, std::string_view content) {
    const std::string_view parts[] = {content};
    return writeBackupWith(file, [&](const std::string& suffix) { return file.createBeside(suffix, parts); });
}

std::expected<std::string, FileError> writeBackupOfFile(OpenFile& file, const platform::Wanted* wanted) {
    return writeBackupWith(file, [&](const std::string& suffix) { return file.copyBeside(suffix, wanted); });
}

}  // namespace kodrena::output
