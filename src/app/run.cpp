#include "app/run.h"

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

    void rewrite(const std::string& path, const output::NewContent& content, std::string_view original,
                 std::string_view from, std::string_view to) {
        auto written = fs.rewriteFile(path, content, original, 0644);
        if (written)
            report(messages::converted(path, from, to), &Tally::converted);
        else
            report(messages::writeFailed(path, output::describe(written.error())), &Tally::errors);
    }

    // Part of a mapped file could not be read (another program cut it short,
    // or the disk failed): those bytes are not the file's, so nothing is
    // made from them.
    bool intact(const std::string& path, const output::Content& content) {
        if (content.intact()) return true;
        const output::FileError error{"read", path, std::string(messages::notReadToEnd)};
        report(messages::readFailed(path, output::describe(error)), &Tally::errors);
        return false;
    }

    void process(const std::string& path) {
        auto read = fs.readFile(path);
        if (!read) {
            report(messages::readFailed(path, output::describe(read.error())), &Tally::errors);
            return;
        }
        const std::string_view content = read->bytes();
        const Encoding enc = encoding::detectEncoding(content);
        if (!intact(path, *read)) return;
        const std::string_view name = encoding::String(enc);
        switch (enc) {
            case Encoding::UTF8BOM:
                report(messages::skipped(path, name), &Tally::skipped);
                return;
            case Encoding::UTF8: {
                if (options.noBom) return report(messages::skipped(path, name), &Tally::skipped);
                if (options.dryRun) return report(messages::markedForBom(path, name), &Tally::converted);
                if (!backup(path, content) || !intact(path, *read)) return;
                // The mark and the content go out as they are, with no joined copy.
                const output::NewContent marked{encoding::utf8BOM, content, nullptr, read->isFile()};
                return rewrite(path, marked, content, name, encoding::String(Encoding::UTF8BOM));
            }
            default: {
                if (options.dryRun)
                    return report(messages::markedForConversion(path, name), &Tally::converted);
                if (!backup(path, content) || !intact(path, *read)) return;
                // Decoded a slice at a time as it is written: the text is never held whole.
                static constexpr output::Transform decode{encoding::decodedSizeCP1250,
                                                          encoding::decodeCP1250Into, 3};
                const std::string_view bom = options.noBom ? std::string_view{} : encoding::utf8BOM;
                const output::NewContent decoded{bom, content, &decode, read->isFile()};
                const Encoding to = options.noBom ? Encoding::UTF8 : Encoding::UTF8BOM;
                return rewrite(path, decoded, content, name, encoding::String(to));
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
