// The rewrite goes forward, under a journal that the next run replays.
//
// Invariant: from before the first byte of the file changes until it is
// whole in its new form, a record beside it names the file (its identity
// and size) and a whole copy of its original bytes: the backup, or a copy
// inside the record itself. The record appears under its name only whole,
// so one that can be read at all is complete. The next run that meets it
// converts again from that copy, which nothing of ours changes, and so can
// do so any number of times; then the record goes.
//
// The steps, each one call that can fail: the copy is whole (the backup,
// made before); the record is published; the file is checked unchanged
// since it was read; opened for writing; its room reserved; written from
// the start; its length checked; the record removed. Without a flush to the
// disk this holds against a killed process, not a power cut.
#include "output/rewrite.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "encoding/cp1250.h"

namespace kodrena::output {

namespace {

using platform::Cause;
using platform::File;
using platform::FileError;
using platform::FileId;
using platform::FileOp;
using platform::NewFile;
using platform::Stamp;

// The record's name: the file's own with this after it, or for a name near
// the file systems' limit of 255 a short one made from it.
constexpr std::string_view recordSuffix = ".~kodrena~";
constexpr std::size_t nameLimit = 255;
// Where a copy of the original begins inside a record: at a page, so that
// the system can copy it by blocks.
constexpr std::uint64_t copyOffset = 4096;
constexpr std::size_t maxPrefix = 8;
// A backup's suffix, ".~100000~" at most.
constexpr std::size_t maxSuffix = 16;

constexpr char magic[16] = {'k', 'o', 'd', 'r', 'e', 'n', 'a', ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l', '2'};
// The records of the versions that rewrote backwards, from the end.
constexpr std::string_view outdatedMagic{"kodrena rewrite\0", 16};

std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

// What a record says.
struct Record {
    FileId file;
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    bool decode = false;
    std::string prefix;
    // The copy of the original: the backup, the file's name with this suffix,
    // or (empty) the record's own.
    std::string backup;
    FileId backupId;
    Stamp backupStamp;
};

class Writer {
public:
    explicit Writer(char* at) : at_(at) {}
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void i64(std::int64_t v) { bytes(&v, 8); }
    // At most `room` bytes, behind their count.
    void text(std::string_view t, std::size_t room) {
        t = t.substr(0, room);
        const auto n = static_cast<unsigned char>(t.size());
        bytes(&n, 1);
        bytes(t.data(), t.size());
        at_ += room - t.size();
    }
    void bytes(const void* p, std::size_t n) {
        std::memcpy(at_, p, n);
        at_ += n;
    }

private:
    char* at_;
};

class Reader {
public:
    explicit Reader(std::string_view from) : from_(from) {}
    std::uint64_t u64() { return take<std::uint64_t>(); }
    unsigned char byte() { return take<unsigned char>(); }
    std::int64_t i64() { return take<std::int64_t>(); }
    std::string text(std::size_t room) {
        const auto n = take<unsigned char>();
        if (n > room || !ok(room)) return (ok_ = false, std::string());
        std::string t(from_.substr(at_, n));
        at_ += room;
        return t;
    }
    [[nodiscard]] bool good() const { return ok_; }

private:
    template <typename T>
    T take() {
        T v{};
        if (!ok(sizeof v)) return (ok_ = false, v);
        std::memcpy(&v, from_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    bool ok(std::size_t n) const { return ok_ && at_ + n <= from_.size(); }
    std::string_view from_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

constexpr std::size_t headerBytes = 16 + 3 * 8 + 2 * 8 + 1 + (1 + maxPrefix) + (1 + maxSuffix) + 3 * 8 + 3 * 8 + 8;

std::string encode(const Record& r) {
    std::string out(headerBytes, '\0');
    Writer w(out.data());
    w.bytes(magic, sizeof magic);
    w.u64(r.file.volume), w.u64(r.file.index), w.u64(r.file.birth);
    w.u64(r.oldSize), w.u64(r.newSize);
    const char decode = r.decode ? 1 : 0;
    w.bytes(&decode, 1);
    w.text(r.prefix, maxPrefix);
    w.text(r.backup, maxSuffix);
    w.u64(r.backupId.volume), w.u64(r.backupId.index), w.u64(r.backupId.birth);
    w.u64(r.backupStamp.size), w.i64(r.backupStamp.written), w.i64(r.backupStamp.changed);
    w.u64(checksum(std::string_view(out).substr(0, headerBytes - 8)));
    return out;
}

// nullopt for anything but a whole record of this layout: one of another
// program, of an older layout, or damaged.
std::optional<Record> decode(std::string_view header) {
    if (header.size() != headerBytes || std::memcmp(header.data(), magic, sizeof magic) != 0) return std::nullopt;
    Reader in(header.substr(sizeof magic));
    Record r;
    r.file = {in.u64(), in.u64(), in.u64()};
    r.oldSize = in.u64(), r.newSize = in.u64();
    const unsigned char decode = in.byte();
    r.decode = decode == 1;
    r.prefix = in.text(maxPrefix);
    r.backup = in.text(maxSuffix);
    r.backupId = {in.u64(), in.u64(), in.u64()};
    r.backupStamp = {in.u64(), in.i64(), in.i64()};
    const std::uint64_t sum = in.u64();
    if (!in.good() || decode > 1 || sum != checksum(header.substr(0, headerBytes - 8))) return std::nullopt;
    return r;
}

std::string recordName(const File& file) {
    const std::string& name = file.name();
    if (name.size() + recordSuffix.size() <= nameLimit) return name + std::string(recordSuffix);
    static constexpr char hex[] = "0123456789abcdef";
    std::string shortName = ".~kodrena-";
    for (std::uint64_t h = checksum(name), i = 0; i < 16; ++i, h >>= 4) shortName += hex[h & 0xF];
    return shortName + "~";
}

std::unexpected<FileError> fail(const File& file, FileOp op, Cause cause) {
    return std::unexpected(FileError{op, cause, file.path(), {}});
}

// A failure of the record's is the rewrite's: its line names the file.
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
    NewFile* made = nullptr;  // the record this run is making
    std::uint64_t base = 0;

    [[nodiscard]] bool inMemory() const { return copy == nullptr && made == nullptr; }
    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) const {
        return copy != nullptr ? copy->read(base + offset, into) : made->read(base + offset, into);
    }
};

// Writes `prefix` and the original converted into the file from its start;
// the number of bytes written.
std::expected<std::uint64_t, FileError> writeConverted(File& file, const Original& original, std::uint64_t size,
                                                       std::string_view prefix, bool decode) {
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
        }
        return at;
    } catch (const std::bad_alloc&) {
        return fail(file, FileOp::write, Cause::tooLarge);
    }
}

// The file's new content written over it and its length set: the step the
// rewrite takes once and a resume takes again. The file is open for writing.
std::expected<void, FileError> complete(File& file, const Original& original, const Record& r) {
    auto written = writeConverted(file, original, r.oldSize, r.prefix, r.decode);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written != r.newSize) return fail(file, FileOp::write, Cause::copyChanged);
    return file.setLength(r.newSize);
}

}  // namespace

std::expected<void, FileError> rewrite(File& file, const Look& seen, const Conversion& conversion,
                                       const std::optional<Backup>& backup) {
    Record r;
    r.file = file.id();
    r.oldSize = file.stamp().size;
    r.newSize = conversion.prefix.size() + (conversion.decode ? seen.decodedSize : r.oldSize);
    r.decode = conversion.decode;
    r.prefix = std::string(conversion.prefix.substr(0, maxPrefix));
    if (backup) {
        r.backup = backup->name.substr(std::min(file.name().size(), backup->name.size()));
        r.backupId = backup->id, r.backupStamp = backup->stamp;
        if (r.backup.size() > maxSuffix) return fail(file, FileOp::write, Cause::backupNameBad);
    }

    // The record first, whole: from here every change of the file is covered.
    const std::string name = recordName(file);
    auto made = file.createBeside(name);
    if (!made) return ofFile(file, std::move(made.error()));
    NewFile& record = **made;
    if (!backup) {
        auto copied = seen.held ? record.write(copyOffset, seen.bytes) : record.copy(file, copyOffset, r.oldSize);
        if (!copied) return copied.error().path == file.path() ? copied : ofFile(file, std::move(copied.error()));
    }
    // Padded to where a copy begins, so that even an empty copy shows in the record's size.
    std::string header = encode(r);
    header.resize(copyOffset, '\0');
    if (auto w = record.write(0, header); !w) return ofFile(file, std::move(w.error()));
    if (auto published = record.publish(); !published) {
        if (published.error().cause == Cause::nameTaken) return fail(file, FileOp::write, Cause::recordInTheWay);
        return ofFile(file, std::move(published.error()));
    }
    // Closed before it is removed: Windows removes no file held open.
    const auto removeRecord = [&] {
        made->reset();
        file.removeBeside(name);
    };
    // Nothing of the file has changed yet: a failure before the first write only drops the record.
    const auto drop = [&](FileError error) {
        removeRecord();
        return std::unexpected(std::move(error));
    };

    // What was read is what is converted: a file another program changed
    // since is left as he left it. So is a copy of it made meanwhile.
    auto now = file.stampNow();
    if (!now) return drop(std::move(now.error()));
    if (*now != file.stamp()) return drop({FileOp::write, Cause::changed, file.path(), {}});
    if (auto opened = file.openForWriting(); !opened) return drop(std::move(opened.error()));
    // A full disk shows here, while the file is still as it was.
    auto reserved = file.reserve(r.newSize);
    if (!reserved) return drop(std::move(reserved.error()));

    std::unique_ptr<File> backupFile;
    Original original{seen.held ? std::string_view(seen.bytes) : std::string_view{}};
    if (!seen.held && backup) {
        auto opened = file.openBeside(backup->name);
        if (!opened) return drop(std::move(opened.error()));
        if (!*opened || (*opened)->file->id() != backup->id)
            return drop({FileOp::write, Cause::copyChanged, file.path(), {}});
        backupFile = std::move((*opened)->file);
        original.copy = backupFile.get();
    } else if (!seen.held) {
        original.made = &record;
        original.base = copyOffset;
    }

    auto done = complete(file, original, r);
    if (done) {
        // Another program's writes meanwhile show in the size; the record
        // stays, and the next run converts again from the copy.
        auto after = file.stampNow();
        if (!after) return std::unexpected(std::move(after.error()));
        if (after->size != r.newSize) return fail(file, FileOp::write, Cause::changedWhileWritten);
        if (auto closed = file.closeWriting(); !closed) return std::unexpected(std::move(closed.error()));
        removeRecord();
        return {};
    }
    // The original goes back where it can (over room the file had already),
    // and the record with it; else the record stays for the next run.
    const Record back{r.file, r.oldSize, r.oldSize, false, {}, {}, {}, {}};
    if (complete(file, original, back) && file.closeWriting()) removeRecord();
    return std::unexpected(std::move(done.error()));
}

std::expected<Resumed, FileError> resume(File& file, bool dryRun) {
    const std::string name = recordName(file);
    auto found = file.openBeside(name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return Resumed::none;
    // Another user's record could make us write what he chose into a file he
    // may not write himself.
    if (!(*found)->trusted) return fail(file, FileOp::read, Cause::recordUntrusted);
    File& record = *(*found)->file;

    std::string header(headerBytes, '\0');
    auto got = record.read(0, std::span(header.data(), header.size()));
    if (!got) return std::unexpected(std::move(got.error()));
    header.resize(*got);
    if (header.starts_with(outdatedMagic)) return fail(file, FileOp::read, Cause::recordOutdated);
    const std::optional<Record> r = decode(header);
    // One made for another file, or for this file's name before it was
    // deleted and made anew, is not this file's.
    if (!r || r->file != file.id() || r->prefix.size() > maxPrefix)
        return fail(file, FileOp::read, Cause::recordForeign);

    std::unique_ptr<File> backupFile;
    Original original{{}, &record, nullptr, copyOffset};
    if (r->backup.empty()) {
        if (record.stamp().size != copyOffset + r->oldSize) return fail(file, FileOp::read, Cause::copyChanged);
    } else {
        auto opened = file.openBeside(file.name() + r->backup);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened || (*opened)->file->id() != r->backupId || (*opened)->file->stamp() != r->backupStamp)
            return fail(file, FileOp::read, Cause::copyChanged);
        backupFile = std::move((*opened)->file);
        original = {{}, backupFile.get(), nullptr, 0};
    }
    if (dryRun) return Resumed::pending;

    if (auto opened = file.openForWriting(); !opened) return std::unexpected(std::move(opened.error()));
    if (auto done = complete(file, original, *r); !done) return std::unexpected(std::move(done.error()));
    if (auto closed = file.closeWriting(); !closed) return std::unexpected(std::move(closed.error()));
    (*found)->file.reset();
    file.removeBeside(name);
    return Resumed::finished;
}

}  // namespace kodrena::output
