#pragma once
// Numbered backup copies beside a file: "name.~1~", "name.~2~", ...
#include <cstdint>
#include <expected>
#include <string>

#include "output/look.h"
#include "platform/files.h"

namespace kodrena::output {

// Numbers above this are never tried, so the search always ends even where
// every query fails.
inline constexpr std::int64_t backupNumberLimit = 100'000;

// The lowest free backup name "%s.~%d~" of the path, gaps filled, with one
// status query per number tried; a failed query counts as taken. Fails on
// the first name that cannot exist (higher numbers are no better) and after
// backupNumberLimit. Creates nothing.
[[nodiscard]] std::expected<std::string, platform::FileError> createBackupPath(const std::string& path,
                                                                               platform::Disk& disk);

// A backup made, as the rewrite's record names it.
struct Backup {
    std::string name;  // beside the file: its own name and ".~N~"
    platform::FileId id;
    platform::Stamp stamp;
};

// Writes the file's bytes as they were looked at as a new backup copy beside
// it, under the lowest free name, never in place of an entry (a name taken
// meanwhile is passed over). A copy that is not the content as read (the
// file changed while it was copied: Cause::changed) does not stay.
[[nodiscard]] std::expected<Backup, platform::FileError> writeBackup(platform::File& file, const Look& seen);

}  // namespace kodrena::output
