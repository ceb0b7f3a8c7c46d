#pragma once
// Numbered backup copies beside a file: "name.~1~", "name.~2~", ...
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "output/file_system.h"

namespace kodrena::output {

// Numbers above this are never tried, so the search always ends even where
// every query fails.
inline constexpr std::int64_t backupNumberLimit = 100'000;

// The lowest free backup name "%s.~%d~" of the path, numbers counted from
// `first` (at least 1) and gaps filled, with one status query per number
// tried. A candidate is free only when its query says it does not exist; a
// failed query counts as taken. The search stops with an "open" error on the
// first name that cannot exist (too long or not allowed: higher numbers are
// no better) and after backupNumberLimit. Creates nothing.
[[nodiscard]] std::expected<std::string, FileError> createBackupPath(const std::string& path, FileSystem& fs,
                                                                     std::int64_t first = 1);

// Writes the content as a new backup copy beside the opened file, under the
// lowest free name as createBackupPath chooses it, and returns that name. The
// copy never replaces an existing entry: a name taken between the query and
// the create is passed over for the next free one.
[[nodiscard]] std::expected<std::string, FileError> writeBackup(OpenFile& file, std::string_view content);
// The same with the file's own bytes, copied from the file without being
// held; with `wanted`, a copy begun before it is known to be needed
// (OpenFile::copyBeside).
[[nodiscard]] std::expected<std::string, FileError> writeBackupOfFile(OpenFile& file,
                                                                      const platform::Wanted* wanted = nullptr);

}  // namespace kodrena::output
