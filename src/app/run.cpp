#include "app/run.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "output/backup.h"
#include "platform/threads.h"
#include "selection/find_files.h"

namespace kodrena::app {

namespace {

using encoding::Encoding;

// Decoded a slice at a time as it is written: the text is never held whole.
constexpr output::Transform decodeCP1250{encoding::decodedSizeCP1250, encoding::decodeCP1250Into, 3, 1};
constexpr const output::Transform* transforms[] = {&decodeCP1250};

// A UTF-16 (or UTF-32 LE) byte order mark.
bool utf16(std::string_view content) {
    return content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF");
}

// What the run must know of a file before anything is done with it.
struct Classified {
    Encoding encoding;  // UTF8BOM: it begins with the mark, and nothing else was looked at
    bool utf16;
    bool holdsNul;
    // Of ANSI content, what its conversion measures, where the look counted it.
    std::optional<std::uint64_t> decodedSize = std::nullopt;
};

// Files from this size are looked at in shares at once, one a thread, up
// to this many, one more for every `shareBytes`: reading a file from the
// system's cache is a copy, which one processor does at a fraction of what
// memory can give, but each thread costs its start and its buffer's pages
// (measured, 64 MiB: 11 ms in two shares, 15 ms in four).
constexpr std::uint64_t sharesFrom = std::uint64_t{8} << 20;
constexpr std::uint64_t shareBytes = std::uint64_t{64} << 20;
constexpr std::size_t maxShares = 4;
// Files from this size are never held whole: they are looked at a part at a
// time, and the backup and the rewrite read them again from the file.
// Through small buffers the bytes stay in the caches, where a copy of the
// whole file costs a fresh page of memory for each page of it, and mapping
// it a fault for each (on some virtual machines more than reading the page).
constexpr std::uint64_t streamFrom = std::uint64_t{1} << 20;

// Scans [from, to) of the file; false when the file ended first. The first
// part of the file is looked at for the marks, which end the look, and
// `then` runs once it has passed.
std::expected<bool, output::FileError> scanRange(output::OpenFile& file, std::uint64_t from, std::uint64_t to,
                                                 encoding::TextScanner& scanner, Classified* marks,
                                                 const std::function<void()>& then) {
    bool first = marks != nullptr;
    auto complete = file.readParts(from, to, [&](std::string_view part) {
        if (std::exchange(first, false)) {
            if (part.starts_with(encoding::utf8BOM)) marks->encoding = Encoding::UTF8BOM;
            marks->utf16 = utf16(part);
            if (marks->encoding == Encoding::UTF8BOM || marks->utf16) return false;
            then();
        }
        scanner.feed(part);
        return !scanner.settled();
    });
    if (first) then();  // nothing was read: an empty file
    scanner.feed({}, true);
    return complete;
}

// Where the sequence that covers byte `at` begins, at most three bytes on;
// the size when the file ends first.
std::expected<std::uint64_t, output::FileError> sequenceStart(output::OpenFile& file, std::uint64_t at) {
    std::string around;
    auto got = file.readParts(at, at + 4, [&](std::string_view part) {
        around = part;
        return false;
    });
    if (!got) return std::unexpected(got.error());
    for (std::size_t i = 0; i < around.size() && (static_cast<unsigned char>(around[i]) & 0xC0) == 0x80; ++i) ++at;
    return at;
}

// A look at a file a part at a time, never holding it whole; a large one in
// shares scanned at once, each but the first beginning where a sequence
// does, once the first part has shown no mark. With `measure`, ANSI
// content's conversion is measured on the way, and `passed` runs once the
// first part has shown no mark. nullopt when the file ended before its size.
std::expected<std::optional<Classified>, output::FileError> look(output::OpenFile& file, bool measure,
                                                                 const std::function<void()>& passed) {
    Classified seen{Encoding::UTF8, false, false};
    const std::uint64_t size = file.size();
    const unsigned cores = platform::processors();
    const std::size_t shares =
        size >= sharesFrom && cores != 1
            ? std::clamp<std::size_t>(std::min<std::uint64_t>(cores, size / shareBytes), 2, maxShares)
            : 1;
    std::vector<std::uint64_t> bounds{0};
    for (std::size_t i = 1; i < shares; ++i) {
        auto at = sequenceStart(file, size / shares * i);
        if (!at) return std::unexpected(at.error());
        bounds.push_back(std::max(*at, bounds.back()));
    }
    bounds.push_back(size);
    std::vector<encoding::TextScanner> scanners(shares, encoding::TextScanner(measure));
    std::vector<std::expected<bool, output::FileError>> done(shares, true);
    auto scanShare = [&](std::size_t i) {
        done[i] = scanRange(file, bounds[i], bounds[i + 1], scanners[i], nullptr, [] {});
    };
    std::vector<std::thread> workers;
    auto startOthers = [&] {
        try {
            for (std::size_t i = 1; i < shares; ++i) {
                workers.emplace_back(scanShare, i);
                platform::placeApart(workers.back());
            }
        } catch (const std::system_error&) {
            // The rest are scanned after the first share instead.
        }
    };
    auto earlyDone = scanRange(file, 0, bounds[1], scanners[0], &seen, [&] {
        startOthers();
        if (passed) passed();
    });
    for (std::thread& w : workers) w.join();
    if (!earlyDone) return std::unexpected(earlyDone.error());
    if (seen.encoding == Encoding::UTF8BOM || seen.utf16) return seen;
    if (!*earlyDone) return std::nullopt;
    encoding::TextScan scan = scanners[0].result();
    std::uint64_t decoded = scanners[0].measuredSize();
    // Past a NUL nothing counts.
    for (std::size_t i = 1; i < shares && !scan.holdsNul; ++i) {
        if (i > workers.size()) scanShare(i);
        if (!done[i]) return std::unexpected(done[i].error());
        if (!*done[i]) return std::nullopt;
        const encoding::TextScan rest = scanners[i].result();
        scan = {scan.encoding == Encoding::UTF8 ? rest.encoding : Encoding::ANSI, rest.holdsNul};
        decoded += scanners[i].measuredSize();
    }
    seen.encoding = scan.encoding;
    seen.holdsNul = scan.holdsNul;
    if (measure && scan.encoding == Encoding::ANSI && !scan.holdsNul) seen.decodedSize = decoded;
    return seen;
}

// A large file's backup, copied on a thread of its own while the file is
// looked at, and named only once the look has shown that the file is to be
// converted; else dropped unnamed. The copy is the system's, page cache to
// page cache, so it and the look take their time side by side.
class BackupAhead {
public:
    explicit BackupAhead(output::OpenFile& file) : file_(file) {}
    BackupAhead(const BackupAhead&) = delete;
    BackupAhead& operator=(const BackupAhead&) = delete;
    ~BackupAhead() { (void)finish(false); }

    void start() noexcept {
        try {
            thread_ = std::thread([this] { result_ = output::writeBackupOfFile(file_, &wanted_); });
            platform::placeApart(thread_);
        } catch (const std::system_error&) {
            // Copied once it is known to be wanted instead.
        }
    }
    [[nodiscard]] bool started() const noexcept { return thread_.joinable() || joined_; }

    // Says whether the copy is wanted and waits for it; its result.
    std::expected<std::string, output::FileError> finish(bool wanted) {
        {
            const std::lock_guard lock(mutex_);
            if (!decision_) decision_ = wanted;
        }
        decided_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
            joined_ = true;
        }
        return result_;
    }

private:
    output::OpenFile& file_;
    std::thread thread_;
    bool joined_ = false;
    std::expected<std::string, output::FileError> result_;
    std::mutex mutex_;
    std::condition_variable decided_;
    std::optional<bool> decision_;
    // Wanted until said otherwise; once whole, it waits to be told.
    const platform::Wanted wanted_ = [this](bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) decided_.wait(lock, [&] { return decision_.has_value(); });
        return !decision_ || *decision_;
    };
};

struct FileRun {
    const Options& options;
    output::FileSystem& fs;
    const Writer& write;
    Tally& tally;

    // A file's line shows its path and the error texts about it; a name
    // with a line feed or escape sequences must not forge output.
    void report(std::string_view line, std::int64_t Tally::*counter) {
        write(platform::Stream::out, escapeControls(line.substr(0, line.size() - 1)) + "\n");
        ++(tally.*counter);
    }

    void readFailed(const std::string& path, const output::FileError& error) {
        report(messages::readFailed(path, output::describe(error)), &Tally::errors);
    }

    // A backup is due before any rewrite unless the user turned it off; a
    // file is never rewritten when its backup failed. Without `read` it is
    // copied from the file, or was while it was looked at.
    bool backup(output::OpenFile& file, const output::Content* read, BackupAhead* ahead) {
        if (options.noBackup) return true;
        auto saved = read != nullptr                        ? output::writeBackup(file, read->bytes())
                     : ahead != nullptr && ahead->started() ? ahead->finish(true)
                                                            : output::writeBackupOfFile(file);
        if (saved) return true;
        report(messages::backupFailed(file.path(), output::describe(saved.error())), &Tally::errors);
        return false;
    }

    void rewrite(output::OpenFile& file, const output::Content* read, const output::NewContent& content,
                 std::string_view from, std::string_view to) {
        auto written = file.rewrite(content, read != nullptr ? read->bytes() : std::string_view{});
        if (written)
            report(messages::converted(file.path(), from, to), &Tally::converted);
        else
            report(messages::writeFailed(file.path(), output::describe(written.error())), &Tally::errors);
    }

    void process(const std::string& path) {
        auto opened = fs.open(path);
        if (!opened) return readFailed(path, opened.error());
        output::OpenFile& file = **opened;
        // What a killed run left half done comes first: the file is not
        // looked at as content before it is whole again.
        auto resumed = file.resume(options.dryRun, transforms);
        if (!resumed) return readFailed(path, resumed.error());
        if (*resumed == output::Resumed::finished) return report(messages::resumed(path), &Tally::converted);
        if (*resumed == output::Resumed::pending) return report(messages::resumePending(path), &Tally::converted);

        std::optional<output::Content> read;
        std::optional<Classified> seen;
        // Unless a file without a mark may be skipped, every large one that
        // passes the look is converted: its backup may be copied meanwhile.
        std::optional<BackupAhead> ahead;
        if (!options.dryRun && !options.noBackup && !options.noBom && file.size() >= streamFrom) ahead.emplace(file);
        if (options.dryRun || file.size() >= streamFrom) {
            // A dry run needs no more than a look, and a large file no more
            // than a look that measures: the file is never held whole.
            auto looked = look(file, !options.dryRun, ahead ? [&] { ahead->start(); } : std::function<void()>{});
            if (!looked) return readFailed(path, looked.error());
            if (!*looked) return readFailed(path, output::FileError{"read", path, std::string(messages::notReadToEnd)});
            seen = **looked;
        } else {
            auto got = file.read();
            if (!got) return readFailed(path, got.error());
            read.emplace(std::move(*got));
            const std::string_view content = read->bytes();
            const encoding::TextScan scan = encoding::scanText(content);
            seen = Classified{scan.encoding, utf16(content), scan.holdsNul || read->heldNul()};
            if (scan.encoding == Encoding::ANSI && !scan.holdsNul) seen->decodedSize = scan.decodedSize;
        }
        // Only text of ours is rewritten: UTF-16 and anything holding a NUL
        // byte (images, executables, compiled units) would be destroyed.
        if (seen->encoding != Encoding::UTF8BOM) {
            if (seen->utf16) return report(messages::utf16Skipped(path), &Tally::skipped);
            if (seen->holdsNul) return report(messages::binarySkipped(path), &Tally::skipped);
        }
        const Encoding enc = seen->encoding;
        const std::string_view name = encoding::String(enc);
        switch (enc) {
            case Encoding::UTF8BOM:
                report(messages::skipped(path, name), &Tally::skipped);
                return;
            case Encoding::UTF8: {
                if (options.noBom) return report(messages::skipped(path, name), &Tally::skipped);
                if (options.dryRun) return report(messages::markedForBom(path, name), &Tally::converted);
                const output::Content* held = read ? &*read : nullptr;
                if (!backup(file, held, ahead ? &*ahead : nullptr)) return;
                // The mark and the content go out as they are, with no joined copy.
                const output::NewContent marked =
                    held != nullptr ? output::NewContent{encoding::utf8BOM, held->bytes()}
                                    : output::NewContent{encoding::utf8BOM, {}, nullptr, std::nullopt, file.size()};
                return rewrite(file, held, marked, name, encoding::String(Encoding::UTF8BOM));
            }
            default: {
                if (options.dryRun)
                    return report(messages::markedForConversion(path, name), &Tally::converted);
                const output::Content* held = read ? &*read : nullptr;
                if (!backup(file, held, ahead ? &*ahead : nullptr)) return;
                const std::string_view bom = options.noBom ? std::string_view{} : encoding::utf8BOM;
                const output::NewContent decoded =
                    held != nullptr ? output::NewContent{bom, held->bytes(), &decodeCP1250, seen->decodedSize}
                                    : output::NewContent{bom, {}, &decodeCP1250, seen->decodedSize, file.size()};
                const Encoding to = options.noBom ? Encoding::UTF8 : Encoding::UTF8BOM;
                return rewrite(file, held, decoded, name, encoding::String(to));
            }
        }
    }
};

}  // namespace

std::string summaryLine(const Tally& t) {
    return messages::summary(t.files, t.converted, t.skipped, t.errors);
}

int run(const Options& options, output::FileSystem& fs, const Writer& write, const Interrupted& interrupted) {
    // The list is complete before the first file is read, so the backups
    // this run makes are never processed in it.
    std::expected<std::vector<std::string>, std::string> files;
    try {
        files = selection::findFiles(options.mask, options.recursive, fs);
    } catch (const std::bad_alloc&) {
        // A list larger than memory, such as links to "." at many wildcard levels.
        files = std::unexpected(std::string(messages::searchOutOfMemory));
    } catch (const std::length_error&) {
        files = std::unexpected(std::string(messages::searchOutOfMemory));
    }
    if (!files) {
        write(platform::Stream::err, messages::searchFailed(files.error()));
        return 1;
    }
    if (files->empty()) {
        write(platform::Stream::out, messages::noFile(options.mask));
        return 0;
    }
    Tally tally;
    FileRun fileRun{options, fs, write, tally};
    bool stopped = false;
    for (const std::string& path : *files) {
        // The file in hand is always finished; after an interruption no other is begun.
        if ((stopped = interrupted())) break;
        ++tally.files;
        fileRun.process(path);
    }
    fs.finish();
    // The summary covers the files that were done.
    write(platform::Stream::out, summaryLine(tally));
    return stopped ? interruptedCode : 0;
}

}  // namespace kodrena::app
