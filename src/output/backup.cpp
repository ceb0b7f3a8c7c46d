#include "output/backup.h"

#include <algorithm>

namespace kodrena::output {

namespace {

using platform::Cause;
using platform::Existence;
using platform::FileError;
using platform::FileOp;

std::string backupSuffix(std::int64_t number) { return ".~" + std::to_string(number) + "~"; }

struct Candidate {
    std::int64_t number;
    std::string suffix;
};

// The first free number from `first` on; `exists` answers for a suffix.
template <typename Exists>
std::expected<Candidate, FileError> findFree(const std::string& path, Exists&& exists, std::int64_t first) {
    for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= backupNumberLimit; ++n) {
        std::string suffix = backupSuffix(n);
        switch (exists(suffix)) {
            case Existence::missing:
                return Candidate{n, std::move(suffix)};
            case Existence::badName:
                return std::unexpected(FileError{FileOp::open, Cause::backupNameBad, path + suffix, {}});
            case Existence::exists:
            case Existence::failed:
                break;
        }
    }
    // Named after the last number the search may use: that is where it ran out.
    return std::unexpected(
        FileError{FileOp::open, Cause::backupNamesExhausted, path + backupSuffix(backupNumberLimit), {}});
}

}  // namespace

std::expected<std::string, FileError> createBackupPath(const std::string& path, platform::Disk& disk) {
    auto found = findFree(path, [&](const std::string& suffix) { return disk.exists(path + suffix); }, 1);
    if (!found) return std::unexpected(std::move(found.error()));
    return path + found->suffix;
}

std::expected<Backup, FileError> writeBackup(platform::File& file, const Look& seen) {
    const std::uint64_t size = file.stamp().size;
    // Every round starts above the last number tried, so this ends with the search.
    for (std::int64_t first = 1;;) {
        auto found =
            findFree(file.path(), [&](const std::string& s) { return file.existsBeside(file.name() + s); }, first);
        if (!found) return std::unexpected(std::move(found.error()));
        const std::string name = file.name() + found->suffix;
        auto made = file.createBeside(name, platform::File::Readers::likeFile);
        if (!made) return std::unexpected(std::move(made.error()));
        platform::NewFile& copy = **made;
        auto filled = seen.held ? copy.write(0, seen.bytes) : copy.copy(file, 0, size);
        if (!filled) return std::unexpected(std::move(filled.error()));
        // A copy from the file is what was looked at only if the file did not change meanwhile.
        if (!seen.held) {
            auto now = file.stampNow();
            if (!now) return std::unexpected(std::move(now.error()));
            if (*now != file.stamp())
                return std::unexpected(FileError{FileOp::read, Cause::changed, file.path(), {}});
        }
        auto published = copy.publish();
        if (published) return Backup{name, published->first, published->second};
        if (published.error().cause != Cause::nameTaken) return std::unexpected(std::move(published.error()));
        first = found->number + 1;
    }
}

}  // namespace kodrena::output
