#pragma once
// Rewriting a file in place so that a kill at any instant leaves it as it
// was, whole in the new form, or completed by the next run.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

// The records of one run's rewrites. The files of a directory take turns in
// one record there (a record of each file's own costs a tree run more than
// the rewrites themselves): it is made at the first rewrite in the
// directory and removed when the run moves on or ends. One that is not ours
// to use (another run's, another program's, one that holds what a killed
// run left) is left alone, and the files beside it get records of their own.
class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal() { leave(); }

    // Removes the directory's record, if it is ours, and forgets the directory.
    void leave() noexcept;

private:
    friend struct JournalAccess;
    std::optional<platform::FileId> directory_;
    bool dryRun_ = false;
    // The directory's record, made by this run; nothing in progress in it
    // between files.
    std::unique_ptr<platform::NewFile> ours_;
    // The directory's record is not ours to use.
    bool kept_ = false;
    // What a killed run left in the directory's record: the file it names.
    std::optional<platform::FileId> leftFor_;
    // Files an earlier version's record there names, by number.
    std::vector<std::uint64_t> outdated_;
};

// Replaces the content of the file that `seen` looked at with its
// conversion, keeping the file itself (identity, links, owner, mode,
// attributes, creation time). `backup`, when one was made, is the copy the
// next run completes the rewrite from; without one the record holds a copy.
// When the file changed after it was read, nothing is written (Cause::changed).
[[nodiscard]] std::expected<void, platform::FileError> rewrite(Journal& journal, platform::File& file,
                                                               const Look& seen,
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
[[nodiscard]] std::expected<Resumed, platform::FileError> resume(Journal& journal, platform::File& file,
                                                                 bool dryRun);

}  // namespace kodrena::output
