#include "app/run.h"

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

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

// Files from this size are looked at in two halves at once.
constexpr std::uint64_t halvesFrom = std::uint64_t{8} << 20;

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

// A dry run's look at a file: a part at a time, never holding it whole; a
// large one in two halves at once, the second beginning where a sequence
// does, once the first part has shown no mark. nullopt when the file ended
// before its size.
std::expected<std::optional<Classified>, output::FileError> look(output::OpenFile& file) {
    Classified seen{Encoding::UTF8, false, false};
    const std::uint64_t size = file.size();
    std::uint64_t middle = size;
    if (size >= halvesFrom && std::thread::hardware_concurrency() != 1) {
        middle = size / 2;
        std::string around;
        auto got = file.readParts(middle, middle + 4, [&](std::string_view part) {
            around = part;
            return false;
        });
        if (!got) return std::unexpected(got.error());
        for (std::size_t i = 0; i < around.size() && (static_cast<unsigned char>(around[i]) & 0xC0) == 0x80; ++i)
            ++middle;
    }
    encoding::TextScanner early, later;
    std::expected<bool, output::FileError> laterDone = true;
    std::thread worker;
    auto scanLater = [&] { laterDone = scanRange(file, middle, size, later, nullptr, [] {}); };
    auto startLater = [&] {
        if (middle >= size) return;
        try {
            worker = std::thread(scanLater);
            platform::placeApart(worker);
        } catch (const std::system_error&) {
            // Scanned after the first half instead.
        }
    };
    auto earlyDone = scanRange(file, 0, middle, early, &seen, startLater);
    const bool inParallel = worker.joinable();
    if (inParallel) worker.join();
    if (!earlyDone) return std::unexpected(earlyDone.error());
    if (seen.encoding == Encoding::UTF8BOM || seen.utf16) return seen;
    if (!*earlyDone) return std::nullopt;
    encoding::TextScan scan = early.result();
    // Past a NUL in the first half nothing counts.
    if (!scan.holdsNul && middle < size) {
        if (!inParallel) scanLater();
        if (!laterDone) return std::unexpected(laterDone.error());
        if (!*laterDone) return std::nullopt;
        const encoding::TextScan rest = later.result();
        scan = {scan.encoding == Encoding::UTF8 ? rest.encoding : Encoding::ANSI, rest.holdsNul};
    }
    seen.encoding = scan.encoding;
    seen.holdsNul = scan.holdsNul;
    return seen;
}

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
    // file is never rewritten when its backup failed.
    bool backup(output::OpenFile& file, std::string_view content) {
        if (options.noBackup) return true;
        auto saved = output::writeBackup(file, content);
        if (saved) return true;
        report(messages::backupFailed(file.path(), output::describe(saved.error())), &Tally::errors);
        return false;
    }

    void rewrite(output::OpenFile& file, const output::Content& read, const output::NewContent& content,
                 std::string_view from, std::string_view to) {
        auto written = file.rewrite(content, read.bytes());
        // Bytes that another program cut off while they were used read as
        // zeros: what went in is not the conversion of the file.
        if (written && !read.intact())
            written = std::unexpected(
                output::FileError{"write", file.path(), std::string(messages::cutDuringRewrite)});
        if (written)
            report(messages::converted(file.path(), from, to), &Tally::converted);
        else
            report(messages::writeFailed(file.path(), output::describe(written.error())), &Tally::errors);
    }

    // Part of a mapped file could not be read (another program cut it short,
    // or the disk failed): those bytes are not the file's, so nothing is
    // made from them.
    bool intact(const std::string& path, const output::Content& content) {
        if (content.intact()) return true;
        readFailed(path, output::FileError{"read", path, std::string(messages::notReadToEnd)});
        return false;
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
        if (options.dryRun) {
            // A dry run needs no more than a look: the file is never held whole.
            auto looked = look(file);
            if (!looked) return readFailed(path, looked.error());
            if (!*looked) return readFailed(path, output::FileError{"read", path, std::string(messages::notReadToEnd)});
            seen = **looked;
        } else {
            auto got = file.read();
            if (!got) return readFailed(path, got.error());
            read.emplace(std::move(*got));
            const std::string_view content = read->bytes();
            const encoding::TextScan scan = encoding::scanText(content, read->prefetcher());
            if (!intact(path, *read)) return;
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
                const std::string_view content = read->bytes();
                if (!backup(file, content) || !intact(path, *read)) return;
                // The mark and the content go out as they are, with no joined copy.
                const output::NewContent marked{encoding::utf8BOM, content, nullptr, read->isFile()};
                return rewrite(file, *read, marked, name, encoding::String(Encoding::UTF8BOM));
            }
            default: {
                if (options.dryRun)
                    return report(messages::markedForConversion(path, name), &Tally::converted);
                const std::string_view content = read->bytes();
                if (!backup(file, content) || !intact(path, *read)) return;
                const std::string_view bom = options.noBom ? std::string_view{} : encoding::utf8BOM;
                const output::NewContent decoded{bom, content, &decodeCP1250, read->isFile(), seen->decodedSize};
                const Encoding to = options.noBom ? Encoding::UTF8 : Encoding::UTF8BOM;
                return rewrite(file, *read, decoded, name, encoding::String(to));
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
