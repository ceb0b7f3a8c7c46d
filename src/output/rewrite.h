#pragma once
// Rewriting a file in place so that a kill at any instant leaves it as it
// was, whole in the new form, or completed by the next run.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "output/backup.h"
#include "output/look.h"
#include "platform/files.h"

namespace kodrena::output {

// The new content: `prefix`, then the old bytes decoded from code page 1250
// or as they are.
struct Conversion {
    std::string_view prefix;
    bool decode = false;
};

// Replaces the content of the file that `seen` looked at with its
// conversion, keeping the file itself (identity, links, owner, mode,
// attributes, creation time). `backup`, when one was made, is the copy the
// next run completes the rewrite from; without one the record holds a copy.
// When the file changed after it was read, nothing is written (Cause::changed).
[[nodiscard]] std::expected<void, platform::FileError> rewrite(platform::File& file, const Look& seen,
                                                               const Conversion& conversion,
                                                               const std::optional<Backup>& backup);

// What became of a rewrite that a killed run left unfinished.
enum class Resumed {
    none,      // there was none: the file is as it was
    finished,  // it is now complete: the file holds the whole new content
    pending,   // there is one, and a dry run leaves it as it is
};

// Before anything else is done with a file: completes its rewrite that a
// killed run left, from the copy its record names. A record that does not
// fit the file, or that nobody trusted made, is reported and left alone.
[[nodiscard]] std::expected<Resumed, platform::FileError> resume(platform::File& file, bool dryRun);

}  // namespace kodrena::output
