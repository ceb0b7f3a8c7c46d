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
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "output/file_system.h"
#include "platform/content.h"
#include "platform/files.h"

namespace kodrena::output::detail {

// Beside the listed entry, after its name (a short name for a name near the
// limit). Holds NUL bytes, so a search that lists it takes it for a binary file.
inline constexpr std::string_view recordSuffix = ".~kodrena~";
// The record shared by the files of one directory, one after the other.
inline constexpr std::string_view directoryRecordName = ".~kodrena~";
// The longest prefix a rewrite takes; its record holds it.
inline constexpr std::size_t maxPrefix = 8;
// Body bytes a piece of a rewrite is made of: a slice less the longest
// prefix, so that a piece's input and its output at threefold growth take
// half a large page, and a large buffer given back serves two pieces.
inline constexpr std::size_t pieceBytes = platform::sliceBytes - maxPrefix;

// The record of the directory the run is in. A tree would otherwise make
// and remove a record per file, which costs more than the rewrite itself:
// the record is made at the first rewrite in a directory, takes the pieces
// of every file there one after the other (each file ends with a slot that
// says nothing is in progress), and is removed when the run moves on to
// another directory or ends. A record another run holds, or one that is
// not ours, is left alone: the files beside it get records of their own.
class Records {
public:
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() { leave(); }

    // Removes the directory's record if nothing of ours is left in it.
    void leave() noexcept;

private:
    friend struct RecordAccess;
    enum class State {
        none,     // there is none here: one may be made
        ours,     // made or taken over by this run, nothing in progress
        pending,  // it holds a rewrite a killed run left, of the file `pendingId`
        kept,     // another run's, not ours, or holding what this run left: not used
    };
    platform::OpenedFile place_;  // only its directory is set
    State state_ = State::kept;
    platform::Handle handle_;
    std::uint64_t next_ = 1;  // the sequence number of the next slot
    platform::FileId pendingId_;
    bool dryRun_ = false;
};

[[nodiscard]] std::expected<void, platform::Failure> rewriteInPlace(Records& records,
                                                                    const platform::OpenedFile& file,
                                                                    const NewContent& content,
                                                                    std::string_view original);

[[nodiscard]] std::expected<Resumed, platform::Failure> resumeRewrite(
    Records& records, platform::OpenedFile& file, bool dryRun, std::span<const Transform* const> transforms);

}  // namespace kodrena::output::detail
