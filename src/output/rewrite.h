#pragma once
// Rewriting an opened file in place so that a kill at any instant leaves
// what the next run needs to complete it. Inside the output subsystem.
//
// The new content goes in a piece at a time from the end backwards: as no
// piece is shorter than the old bytes it is made from, each lands at or after
// them, so the old bytes still to be used are always intact in front. Before
// a piece is written, a record beside the file takes where the piece goes
// and the old bytes it is about to cover that are still to be used; a later
// run puts those back and goes on from that piece (resumeRewrite). The record
// is made before the first byte of the file changes and removed after the
// last. Without fsync: this holds against a killed process, not a power cut.
#include <expected>
#include <span>
#include <string_view>

#include "output/file_system.h"
#include "platform/files.h"

namespace kodrena::output::detail {

// Beside the listed entry, after its name (a short name for a name near the
// limit). Holds NUL bytes, so a search that lists it takes it for a binary file.
inline constexpr std::string_view recordSuffix = ".~kodrena~";

[[nodiscard]] std::expected<void, platform::Failure> rewriteInPlace(const platform::OpenedFile& file,
                                                                    const NewContent& content,
                                                                    std::string_view original);

[[nodiscard]] std::expected<Resumed, platform::Failure> resumeRewrite(
    platform::OpenedFile& file, bool dryRun, std::span<const Transform* const> transforms);

}  // namespace kodrena::output::detail
