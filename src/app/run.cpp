#include "app/run.h"

#include <array>
#include <new>
#include <stdexcept>

#include "app/messages.h"
#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "output/backup.h"
#include "selection/find_files.h"

namespace kodrena::app {

namespace {

using encoding::Encoding;

struct FileRun {
    const Options& options;
    output::FileSystem& fs;
    const Writer& write;
    Tally& tally;

    void report(std::string_view line, std::int64_t Tally::*counter) {
        write(platform::Stream::out, line);
        ++(tally.*counter);
    }

    // A backup is due before any rewrite unless the user turned it off; a
    // file is never rewritten when its backup failed.
    bool backup(const std::string& path, std::string_view content) {
        if (options.noBackup) return true;
        auto saved = output::writeBackup(path, content, fs);
        if (saved) return true;
        report(messages::backupFailed(path, output::describe(saved.error())), &Tally::errors);
        return false;
    }

    void rewrite(const std::string& path, std::span<const std::string_view> parts, std::string_view content,
                 std::string_view from, std::string_view to) {
        auto written = fs.rewriteFile(path, parts, content, 0644);
        if (written)
            report(messages::converted(path, from, to), &Tally::converted);
        else
            report(messages::writeFailed(path, output::describe(written.error())), &Tally::errors);
    }

    void process(const std::string& path) {
        auto content = fs.readFile(path);
        if (!content) {
            report(messages::readFailed(path, output::describe(content.error())), &Tally::errors);
            return;
        }
        const Encoding enc = encoding::detectEncoding(*content);
        const std::string_view name = encoding::String(enc);
        switch (enc) {
            case Encoding::UTF8BOM:
                report(messages::skipped(path, name), &Tally::skipped);
                return;
            case Encoding::UTF8: {
                if (options.noBom) return report(messages::skipped(path, name), &Tally::skipped);
                if (options.dryRun) return report(messages::markedForBom(path, name), &Tally::converted);
                if (!backup(path, *content)) return;
                // The mark and the content go out as they are, with no joined copy.
                const std::array<std::string_view, 2> parts{encoding::utf8BOM, *content};
                return rewrite(path, parts, *content, name, encoding::String(Encoding::UTF8BOM));
            }
            default: {
                if (options.dryRun) return report(messages::markedForConversion(path, name), &Tally::converted);
                if (!backup(path, *content)) return;
                std::string decoded;
                try {
                    decoded = encoding::decodeCP1250(*content, options.noBom ? std::string_view{} : encoding::utf8BOM);
                } catch (const std::bad_alloc&) {
                    return report(messages::decodeFailed(path, messages::outOfMemory), &Tally::errors);
                } catch (const std::length_error&) {
                    return report(messages::decodeFailed(path, messages::outOfMemory), &Tally::errors);
                }
                const std::array<std::string_view, 1> parts{decoded};
                const Encoding to = options.noBom ? Encoding::UTF8 : Encoding::UTF8BOM;
                return rewrite(path, parts, *content, name, encoding::String(to));
            }
        }
    }
};

}  // namespace

std::string summaryLine(const Tally& t) {
    return messages::summary(t.files, t.converted, t.skipped, t.errors);
}

int run(const Options& options, output::FileSystem& fs, const Writer& write) {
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
    tally.files = static_cast<std::int64_t>(files->size());
    FileRun fileRun{options, fs, write, tally};
    for (const std::string& path : *files) fileRun.process(path);
    write(platform::Stream::out, summaryLine(tally));
    return 0;
}

}  // namespace kodrena::app
