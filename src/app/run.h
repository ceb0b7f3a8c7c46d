#pragma once
// The conversion run: search, then each listed file in order, then the summary.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/options.h"
#include "platform/files.h"
#include "platform/streams.h"

namespace kodrena::app {

struct Tally {
    std::int64_t files = 0;
    std::int64_t converted = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
};

// Receives each line as soon as it is complete.
using Writer = std::function<void(platform::Stream, std::string_view)>;

// Asked before each file: once it answers true, no further file is started.
using Interrupted = std::function<bool()>;

// The exit code of a run that was interrupted.
inline constexpr int interruptedCode = 130;

// Runs over the files the mask selects and returns the exit code: 1 when the
// search fails, interruptedCode when it was interrupted (after the file in
// hand and the summary of the files done), 0 otherwise, whatever happened
// to single files.
[[nodiscard]] int run(const Options& options, platform::Disk& disk, const Writer& write,
                      const Interrupted& interrupted = [] { return false; });

// "\nÖsszesen: ..." with only the clauses whose counts are above zero.
[[nodiscard]] std::string summaryLine(const Tally& tally);

}  // namespace kodrena::app
