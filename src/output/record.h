#pragma once
// Inside the output subsystem: what a record of a rewrite in progress says,
// and its layout. A record is a header, padded to `copyOffset`, then (when
// no backup was made) a copy of the original.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace kodrena::output::detail {

// Where a copy of the original begins inside a record: at a page, so that
// the system can copy it by blocks; the header is padded to it.
inline constexpr std::uint64_t copyOffset = 4096;
inline constexpr std::size_t maxPrefix = 8;
// A backup's suffix, ".~100000~" at most.
inline constexpr std::size_t maxSuffix = 16;
// The record a directory's files take turns in.
inline constexpr std::string_view directoryRecordName = ".~kodrena~";

struct Record {
    // Nothing in progress: the rewrite the record held last is complete.
    bool idle = false;
    platform::FileId file;
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    bool decode = false;
    std::string prefix;
    // The copy of the original: the backup, the file's name with this
    // suffix, or (empty) the record's own.
    std::string backup;
    platform::FileId backupId;
    platform::Stamp backupStamp;
};

// The header, copyOffset bytes.
[[nodiscard]] std::string encode(const Record& record);

enum class Layout {
    whole,     // a record of this layout, `Read::record`
    damaged,   // begins as one, but is not whole (a write of it cut short)
    outdated,  // the backward layout of earlier versions
    foreign,   // another program's file
};
struct Read {
    Layout layout = Layout::foreign;
    Record record;
    // For an outdated record: the file numbers (index) its slots name.
    std::vector<std::uint64_t> outdatedFiles;
};
// What the first bytes of a record (up to headerBytes at least) say.
[[nodiscard]] Read decode(std::string_view bytes);
// How much of a record decode needs.
inline constexpr std::size_t headerBytes = 512;

// A file's own record: its name with ".~kodrena~", or for a name near the
// file systems' limit of 255 a short one made from it.
[[nodiscard]] std::string recordName(std::string_view fileName);

}  // namespace kodrena::output::detail
