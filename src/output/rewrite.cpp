// The rewrite goes forward, under a journal that the next run replays.
//
// Invariant: from before the first byte of a file changes until it is whole
// in its new form, a whole record beside it names the file (its identity and
// size) and a whole copy of its original bytes: the backup, or a copy inside
// the record. The next run that meets such a record converts again from that
// copy, which nothing of ours changes, so it may do so any number of times;
// then the record goes, or says that nothing is in progress.
//
// A file's own record appears under its name only whole. In the directory's
// record, which is written over, the copy goes in before the header that
// names it, and a header cut short fails its checksum: it then names
// nothing, and the file it was about to name has not changed yet.
//
// The steps, each one call that can fail: the copy is whole (the backup,
// made before, or one put in the record); the record names the file; the
// file is checked unchanged since it was read; opened for writing; its room
// reserved; written from its start; its length set and checked; the record
// cleared. Without a flush to the disk this holds against a killed process,
// not a power cut.
#include "output/rewrite.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "encoding/cp1250.h"
#include "output/record.h"

namespace kodrena::output {

using detail::copyOffset;
using detail::directoryRecordName;
using detail::Layout;
using detail::Record;
using platform::Cause;
using platform::File;
using platform::FileError;
using platform::FileOp;
using platform::NewFile;

namespace {

std::unexpected<FileError> fail(const File& file, FileOp op, Cause cause) {
    return std::unexpected(FileError{op, cause, file.path(), {}});
}

// A failure of a record's is the rewrite's: its line names the file.
std::unexpected<FileError> ofFile(const File& file, FileError error) {
    error.path = file.path();
    if (error.op == FileOp::open) error.op = FileOp::write;
    return std::unexpected(std::move(error));
}

// Where the original bytes are read from: held in memory, or a copy that
// begins at `base` in a backup or a record.
struct Original {
    std::string_view held;
    File* copy = nullptr;
    NewFile* made = nullptr;  // a record this run writes
    std::uint64_t base = 0;

    [[nodiscard]] bool inMemory() const { return copy == nullptr && made == nullptr; }
    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) const {
        return copy != nullptr ? copy->read(base + offset, into) : made->read(base + offset, into);
    }
};

// Writes `prefix` and the original converted into the file from its start;
// the number of bytes written.
// With `watch`, the file is taken to have `size` bytes before, and another
// program's change between two writes is reported.
std::expected<std::uint64_t, FileError> writeConverted(File& file, const Original& original, std::uint64_t size,
                                                       std::string_view prefix, bool decode, bool watch) {
    try {
        if (original.inMemory()) {
            const std::string bytes = decode ? encoding::decodeCP1250(original.held, prefix)
                                             : std::string(prefix) + std::string(original.held);
            if (auto w = file.write(0, bytes); !w) return std::unexpected(std::move(w.error()));
            return bytes.size();
        }
        std::string in(bufferBytes, '\0');
        std::string out(prefix.size() + (decode ? 3 : 1) * bufferBytes, '\0');
        std::memcpy(out.data(), prefix.data(), prefix.size());
        std::size_t lead = prefix.size();
        std::uint64_t at = 0;
        for (std::uint64_t from = 0; from < size || lead > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, bufferBytes));
            auto got = original.read(from, std::span(in.data(), n));
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got < n) return fail(file, FileOp::write, Cause::copyChanged);
            const std::string_view part(in.data(), n);
            char* end = decode ? encoding::decodeCP1250Into(part, out.data() + lead)
                               : std::copy(part.begin(), part.end(), out.data() + lead);
            const std::string_view piece(out.data(), static_cast<std::size_t>(end - out.data()));
            if (auto w = file.write(at, piece); !w) return std::unexpected(std::move(w.error()));
            at += piece.size();
            from += n;
            lead = 0;
            // Another program's cut or append shows between our writes; the
            // next write would cover it.
            if (watch && from < size) {
                auto now = file.stampNow();
                if (!now) return std::unexpected(std::move(now.error()));
                if (now->size != std::max(size, at)) return fail(file, FileOp::write, Cause::changedWhileWritten);
            }
        }
        return at;
    } catch (const std::bad_alloc&) {
        return fail(file, FileOp::write, Cause::tooLarge);
    }
}

// The file's new content written over it: the step the rewrite takes once
// and a resume takes again. The file is open for writing. As no new content
// is shorter than the old, the file then has the new length, unless another
// program changed it meanwhile: the rewrite reports that. A resume, and the
// putting back of the original, take the copy's word for the file and set
// the length.
std::expected<void, FileError> complete(File& file, const Original& original, const Record& r, bool setLength) {
    auto written = writeConverted(file, original, r.oldSize, r.prefix, r.decode, !setLength);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written != r.newSize) return fail(file, FileOp::write, Cause::copyChanged);
    if (setLength) return file.setLength(r.newSize);
    auto now = file.stampNow();
    if (!now) return std::unexpected(std::move(now.error()));
    if (now->size != r.newSize) return fail(file, FileOp::write, Cause::changedWhileWritten);
    return {};
}

// A record's header, read.
std::expected<detail::Read, FileError> readRecord(File& record) {
    std::string bytes(detail::headerBytes, '\0');
    auto got = record.read(0, std::span(bytes.data(), bytes.size()));
    if (!got) return std::unexpected(std::move(got.error()));
    bytes.resize(*got);
    detail::Read read = detail::decode(bytes);
    if (read.layout == Layout::outdated) {
        // An earlier version's second slot, where the file it names may be.
        std::string second(detail::headerBytes, '\0');
        constexpr std::uint64_t slot = 120 + (std::uint64_t{256} << 10);
        if (auto more = record.read(slot, std::span(second.data(), second.size())); more && *more > 0) {
            second.resize(*more);
            const detail::Read other = detail::decode(second);
            read.outdatedFiles.insert(read.outdatedFiles.end(), other.outdatedFiles.begin(), other.outdatedFiles.end());
        }
    }
    return read;
}

// Completes the rewrite `found`, a record the running user or the file's
// owner made, says is in progress, from the copy it names.
std::expected<Resumed, FileError> completeFrom(File& file, File& found, const Record& r, bool dryRun) {
    // Where the file system keeps no birth times, a reused file number is
    // told by the size: a rewrite forward leaves the file between its old
    // and its new size.
    const std::uint64_t size = file.stamp().size;
    const bool sized = r.file.birth != 0 || (size >= r.oldSize && size <= r.newSize);
    if (r.idle || r.file != file.id() || !sized) return fail(file, FileOp::read, Cause::recordForeign);
    std::unique_ptr<File> backup;
    Original original{{}, &found, nullptr, copyOffset};
    if (r.backup.empty()) {
        if (found.stamp().size < copyOffset + r.oldSize) return fail(file, FileOp::read, Cause::copyChanged);
    } else {
        auto opened = file.openBeside(file.name() + r.backup);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened || (*opened)->file->id() != r.backupId || (*opened)->file->stamp() != r.backupStamp)
            return fail(file, FileOp::read, Cause::copyChanged);
        backup = std::move((*opened)->file);
        original = {{}, backup.get(), nullptr, 0};
    }
    if (dryRun) return Resumed::pending;
    if (auto opened = file.openForWriting(); !opened) return std::unexpected(std::move(opened.error()));
    if (auto done = complete(file, original, r, true); !done) return std::unexpected(std::move(done.error()));
    if (auto closed = file.closeWriting(); !closed) return std::unexpected(std::move(closed.error()));
    return Resumed::finished;
}

}  // namespace

// What rewrite and resume do with a journal.
struct JournalAccess {
    // Makes the file's directory the one the journal is in, looking once at
    // its record.
    static void enter(Journal& j, File& file, bool dryRun) {
        const platform::FileId directory = file.directoryId();
        if (j.directory_ == directory && j.dryRun_ == dryRun) return;
        j.leave();
        j.directory_ = directory;
        j.dryRun_ = dryRun;
        auto found = file.openBeside(directoryRecordName);
        if (!found || !*found) {
            // None: one may be made. One another run holds, or a link: not ours.
            j.kept_ = !found;
            return;
        }
        auto read = readRecord(*(*found)->file);
        j.kept_ = true;
        if (!read) return;
        if (read->layout == Layout::outdated) j.outdated_ = std::move(read->outdatedFiles);
        if (read->layout == Layout::whole && !read->record.idle) j.leftFor_ = read->record.file;
        if (!(*found)->trusted || dryRun) return;
        // Ours, with nothing in progress: what a run killed between two files leaves.
        if (read->layout == Layout::damaged || (read->layout == Layout::whole && read->record.idle)) {
            (*found)->file.reset();
            file.removeBeside(directoryRecordName);
            j.kept_ = false;
        }
    }

    // The file a killed run left in progress in the directory's record, and
    // the files an earlier version's record there names.
    // By number alone: one whose birth differs is named too, to be refused.
    static bool leftFor(const Journal& j, const File& file) {
        return j.leftFor_ && j.leftFor_->volume == file.id().volume && j.leftFor_->index == file.id().index;
    }
    static bool outdated(const Journal& j, const File& file) {
        return std::find(j.outdated_.begin(), j.outdated_.end(), file.id().index) != j.outdated_.end();
    }

    // The directory's record for the file's rewrite, made where there is
    // none; nullptr where the file needs its own.
    static NewFile* shared(Journal& j, File& file) {
        enter(j, file, false);
        if (j.kept_ || j.leftFor_) return nullptr;
        if (!j.ours_) {
            auto made = file.createBeside(directoryRecordName, File::Readers::onlyUs);
            Record idle;
            idle.idle = true;
            if (!made || !(*made)->write(0, detail::encode(idle)) || !(*made)->publish()) {
                j.kept_ = true;
                return nullptr;
            }
            j.ours_ = std::move(*made);
        }
        return j.ours_.get();
    }

    // What this run leaves in the directory's record for the next one: kept
    // as it is, and no longer used.
    static void keep(Journal& j) {
        j.ours_.reset();
        j.kept_ = true;
    }

    // The directory's record says nothing is in progress again; where it
    // cannot, it is left as it is (naming a file that is whole, which a
    // resume converts to the same bytes again) and no longer used.
    static void settle(Journal& j) {
        Record idle;
        idle.idle = true;
        if (!j.ours_->write(0, detail::encode(idle))) {
            j.ours_.reset();
            j.kept_ = true;
        }
    }
};

void Journal::leave() noexcept {
    if (ours_) ours_->remove();
    ours_.reset();
    directory_.reset();
    kept_ = false;
    leftFor_.reset();
    outdated_.clear();
}

std::expected<void, FileError> rewrite(Journal& journal, File& file, const Look& seen, const Conversion& conversion,
                                       const std::optional<Backup>& backup) {
    Record r;
    r.file = file.id();
    r.oldSize = file.stamp().size;
    r.newSize = conversion.prefix.size() + (conversion.decode ? seen.decodedSize : r.oldSize);
    r.decode = conversion.decode;
    r.prefix = std::string(conversion.prefix.substr(0, detail::maxPrefix));
    if (backup) {
        r.backup = backup->name.substr(std::min(file.name().size(), backup->name.size()));
        r.backupId = backup->id, r.backupStamp = backup->stamp;
        if (r.backup.size() > detail::maxSuffix) return fail(file, FileOp::write, Cause::backupNameBad);
    }

    // The record first, whole: from here every change of the file is covered.
    NewFile* record = JournalAccess::shared(journal, file);
    std::unique_ptr<NewFile> own;
    if (record == nullptr) {
        auto made = file.createBeside(detail::recordName(file.name()), File::Readers::onlyUs);
        if (!made) return ofFile(file, std::move(made.error()));
        own = std::move(*made);
        record = own.get();
    }
    if (!backup) {
        auto copied = seen.held ? record->write(copyOffset, seen.bytes) : record->copy(file, copyOffset, r.oldSize);
        if (!copied) {
            if (!own) JournalAccess::settle(journal);
            return copied.error().path == file.path() ? copied : ofFile(file, std::move(copied.error()));
        }
    }
    if (auto w = record->write(0, detail::encode(r)); !w) {
        if (!own) journal.leave();
        return ofFile(file, std::move(w.error()));
    }
    if (own) {
        if (auto published = own->publish(); !published) {
            if (published.error().cause == Cause::nameTaken) return fail(file, FileOp::write, Cause::recordInTheWay);
            return ofFile(file, std::move(published.error()));
        }
    }
    // Nothing of the file is left to complete: the record says so, or goes.
    const auto clear = [&] {
        if (own)
            own->remove();
        else
            JournalAccess::settle(journal);
    };
    // Nothing of the file has changed yet: a failure before the first write only clears the record.
    const auto drop = [&](FileError error) {
        clear();
        return std::unexpected(std::move(error));
    };

    if (auto opened = file.openForWriting(); !opened) return drop(std::move(opened.error()));
    // What was read is what is converted: a file another program changed
    // since is left as he left it. So is a copy of it made meanwhile.
    auto now = file.stampNow();
    if (!now) return drop(std::move(now.error()));
    if (*now != file.stamp()) return drop({FileOp::write, Cause::changed, file.path(), {}});
    // A full disk shows here, while the file is still as it was.
    auto reserved = file.reserve(r.newSize);
    if (!reserved) return drop(std::move(reserved.error()));

    std::unique_ptr<File> backupFile;
    Original original{seen.held ? std::string_view(seen.bytes) : std::string_view{}};
    if (!seen.held && backup) {
        auto opened = file.openBeside(backup->name);
        if (!opened) return drop(std::move(opened.error()));
        if (!*opened || (*opened)->file->id() != backup->id || (*opened)->file->stamp() != backup->stamp)
            return drop({FileOp::write, Cause::copyChanged, file.path(), {}});
        backupFile = std::move((*opened)->file);
        original.copy = backupFile.get();
    } else if (!seen.held) {
        original.made = record;
        original.base = copyOffset;
    }

    auto done = complete(file, original, r, false);
    if (done) {
        // A failed close may have lost the last writes: the record stays.
        if (auto closed = file.closeWriting(); !closed) {
            if (!own) JournalAccess::keep(journal);
            return std::unexpected(std::move(closed.error()));
        }
        clear();
        return {};
    }
    // Another program's writes meanwhile: the record stays, and the next run
    // converts again from the copy.
    if (done.error().cause == Cause::changedWhileWritten) {
        if (!own) JournalAccess::keep(journal);
        return done;
    }
    // The original goes back where it can (over room the file had already),
    // and the record is cleared; else it stays for the next run.
    const Record back{false, r.file, r.oldSize, r.oldSize, false, {}, {}, {}, {}};
    if (complete(file, original, back, true) && file.closeWriting())
        clear();
    else if (!own)
        JournalAccess::keep(journal);
    return std::unexpected(std::move(done.error()));
}

std::expected<Resumed, FileError> resume(Journal& journal, File& file, bool dryRun) {
    JournalAccess::enter(journal, file, dryRun);
    const std::string name = detail::recordName(file.name());
    auto found = file.openBeside(name);
    if (!found) return std::unexpected(std::move(found.error()));
    const bool shared = !*found && JournalAccess::leftFor(journal, file);
    if (!*found && !shared) {
        if (JournalAccess::outdated(journal, file)) return fail(file, FileOp::read, Cause::recordOutdated);
        return Resumed::none;
    }
    if (shared) {
        // The directory's record names this file; it is asked again for this
        // file's owner.
        found = file.openBeside(directoryRecordName);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return Resumed::none;
    }
    // Another user's record could make us write what he chose into a file he
    // may not write himself.
    if (!(*found)->trusted) return fail(file, FileOp::read, Cause::recordUntrusted);
    auto read = readRecord(*(*found)->file);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->layout == Layout::outdated) return fail(file, FileOp::read, Cause::recordOutdated);
    // One made for another file, or for this file's name before it was
    // deleted and made anew, is not this file's.
    if (read->layout != Layout::whole) return fail(file, FileOp::read, Cause::recordForeign);
    auto done = completeFrom(file, *(*found)->file, read->record, dryRun);
    if (!done || *done != Resumed::finished) return done;
    // Closed before it is removed: Windows removes no file held open.
    (*found)->file.reset();
    if (shared) {
        file.removeBeside(directoryRecordName);
        journal.leave();
        JournalAccess::enter(journal, file, false);
    } else {
        file.removeBeside(name);
    }
    return Resumed::finished;
}

}  // namespace kodrena::output
