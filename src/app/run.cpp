#include "app/run.h"

#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/messages.h"
#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "output/backup.h"
#include "output/look.h"
#include "output/rewrite.h"
#include "selection/find_files.h"

namespace kodrena::app {

namespace {

using encoding::Encoding;

// What is done with a file: its line and counter, and for a conversion what
// it becomes.
struct Decision {
    std::string line;
    std::int64_t Tally::*counter;
    std::optional<output::Conversion> conversion = std::nullopt;
};

// The decision table, from what the file holds and the options. Only text of
// ours is rewritten: UTF-16 and anything holding a NUL byte (images,
// executables, compiled units) would be destroyed.
Decision decide(const std::string& p, const output::Look& seen, const Options& o) {
    const std::string_view name = encoding::String(seen.encoding);
    const std::string_view withMark = encoding::String(Encoding::UTF8BOM);
    if (seen.encoding == Encoding::UTF8BOM) return {messages::skipped(p, name), &Tally::skipped};
    if (seen.utf16) return {messages::utf16Skipped(p), &Tally::skipped};
    if (seen.binary) return {messages::binarySkipped(p), &Tally::skipped};
    if (seen.encoding == Encoding::UTF8) {
        if (o.noBom) return {messages::skipped(p, name), &Tally::skipped};
        if (o.dryRun) return {messages::markedForBom(p, name), &Tally::converted};
        return {messages::converted(p, name, withMark), &Tally::converted, output::Conversion{encoding::utf8BOM, false}};
    }
    if (o.dryRun) return {messages::markedForConversion(p, name), &Tally::converted};
    if (o.noBom)
        return {messages::converted(p, name, encoding::String(Encoding::UTF8)), &Tally::converted,
                output::Conversion{{}, true}};
    return {messages::converted(p, name, withMark), &Tally::converted, output::Conversion{encoding::utf8BOM, true}};
}

struct FileRun {
    const Options& options;
    platform::Disk& disk;
    const Writer& write;
    Tally& tally;
    output::Journal journal{};

    // A file's line shows its path and the error texts about it; a name
    // with a line feed or escape sequences must not forge output.
    void say(platform::Stream stream, std::string_view line) {
        write(stream, escapeControls(line.substr(0, line.size() - 1)) + "\n");
    }

    void report(std::string_view line, std::int64_t Tally::*counter) {
        say(platform::Stream::out, line);
        ++(tally.*counter);
    }

    void failed(std::string (*line)(std::string_view, std::string_view), const std::string& path,
                const platform::FileError& error) {
        report(line(path, messages::describe(error)), &Tally::errors);
    }

    // What the user should know of a file's content, after its line.
    void warn(const std::string& path, const encoding::Verdict& verdict) {
        using Kind = encoding::Verdict::Kind;
        std::string line;
        switch (verdict.kind) {
            case Kind::none:
                return;
            case Kind::otherCodePage:
                line = messages::seemsOtherCodePage(path, verdict.codePage);
                break;
            case Kind::undefinedBytes:
                line = messages::undefinedBytes(path, verdict.undefined);
                break;
            case Kind::mixedUtf8:
                line = messages::mixedUtf8(path);
                break;
            case Kind::utf8LooksCp1250:
                line = messages::utf8LooksCp1250(path);
                break;
        }
        say(platform::Stream::err, line);
    }

    // Open, complete a left rewrite, classify, decide, back up, rewrite,
    // report, warn.
    void process(const std::string& path) {
        auto opened = disk.open(path);
        if (!opened) return failed(messages::readFailed, path, opened.error());
        platform::File& file = **opened;
        // What a killed run left half done comes first: the file is not
        // looked at as content before it is whole again.
        auto resumed = output::resume(journal, file, options.dryRun);
        if (!resumed) return failed(messages::readFailed, path, resumed.error());
        if (*resumed == output::Resumed::finished) return report(messages::resumed(path), &Tally::converted);
        if (*resumed == output::Resumed::pending) return report(messages::resumePending(path), &Tally::converted);

        auto seen = output::look(file);
        if (!seen) return failed(messages::readFailed, path, seen.error());
        convert(file, *seen);
        warn(path, seen->verdict);
    }

    // Decide, back up, rewrite, report.
    void convert(platform::File& file, const output::Look& seen) {
        const std::string& path = file.path();
        const Decision decision = decide(path, seen, options);
        if (!decision.conversion) return report(decision.line, decision.counter);
        // A file is never rewritten when its backup failed.
        std::optional<output::Backup> backup;
        if (!options.noBackup) {
            auto made = output::writeBackup(file, seen);
            if (!made) return failed(messages::backupFailed, path, made.error());
            backup = std::move(*made);
        }
        auto written = output::rewrite(journal, file, seen, *decision.conversion, backup);
        if (!written) return failed(messages::writeFailed, path, written.error());
        report(decision.line, decision.counter);
    }
};

}  // namespace

std::string summaryLine(const Tally& t) { return messages::summary(t.files, t.converted, t.skipped, t.errors); }

int run(const Options& options, platform::Disk& disk, const Writer& write, const Interrupted& interrupted) {
    // The list is complete before the first file is read, so the backups
    // this run makes are never processed in it.
    std::expected<std::vector<std::string>, std::string> files;
    try {
        files = selection::findFiles(options.mask, options.recursive, disk);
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
    FileRun fileRun{options, disk, write, tally};
    bool stopped = false;
    for (const std::string& path : *files) {
        // The file in hand is always finished; after an interruption no other is begun.
        if ((stopped = interrupted())) break;
        ++tally.files;
        fileRun.process(path);
    }
    // The summary covers the files that were done.
    write(platform::Stream::out, summaryLine(tally));
    return stopped ? interruptedCode : 0;
}

}  // namespace kodrena::app
