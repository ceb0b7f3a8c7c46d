#include "output/rewrite.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace kodrena::output::detail {

namespace {

using platform::Cause;
using platform::Failure;
using platform::FileOp;
using platform::Handle;
using platform::OpenedFile;
using platform::sliceBytes;

constexpr char magic[16] = {'k', 'o', 'd', 'r', 'e', 'n', 'a', ' ', 'r', 'e', 'w', 'r', 'i', 't', 'e', '\0'};
// A slot: the rewrite (magic, file identity, old and new size, transform,
// prefix: 64 bytes), the piece (sequence, from, to, at, end, saved length:
// 48 bytes), a checksum over both and the saved bytes, then those bytes.
// Two slots, used in turn, so that a torn one leaves the one before it.
constexpr std::size_t slotHeaderBytes = 120;
constexpr std::uint64_t slotStride = slotHeaderBytes + sliceBytes;
// A page buffer begins at a page; so does each piece's part of one, for the
// system to read into (see PageBuffer).
constexpr std::size_t roundedToPages(std::size_t n) {
    return (n + platform::pageBytes - 1) / platform::pageBytes * platform::pageBytes;
}
static_assert(roundedToPages(pieceBytes + maxPrefix + 3 * pieceBytes) <= platform::largePageBytes / 2);

constexpr const char* foreignRecordText =
    "the record of an unfinished rewrite beside it does not fit this file; nothing was changed";
constexpr const char* recordInTheWayText = "a record of an unfinished rewrite is in the way";
// The pieces did not fill the length measured before: the bytes they were
// made from are no longer those that were measured.
constexpr const char* changedDuringRewriteText =
    "another program changed the file while it was rewritten; the backup copy, if one was made, holds it as it "
    "was";
// Another user's record could make us write what he chose into a file he may
// not write himself.
constexpr const char* untrustedRecordText =
    "the record of an unfinished rewrite beside it belongs to neither the running user nor the file's owner; "
    "nothing was changed";

// Tells a torn write from a whole one; no defence against forgery, which the
// directory's own permissions are.
std::uint64_t checksum(std::string_view bytes, std::uint64_t h = 0x9E3779B97F4A7C15ull) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
    return h ^ (h >> 32);
}

void put64(char* at, std::uint64_t v) { std::memcpy(at, &v, 8); }
std::uint64_t get64(const char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

// What the whole rewrite is.
struct Rewrite {
    platform::FileId id;
    std::uint64_t oldSize = 0;
    std::uint64_t total = 0;
    std::uint8_t tag = 0;
    std::string prefix;
};

enum class Kind : std::uint8_t {
    piece,      // body bytes [from, to) become the file's bytes [at, end)
    reserving,  // no piece yet: the rewrite is about to reserve its room
    idle,       // nothing in progress: the rewrite before it is complete
};

// One step of a rewrite, about to be taken: for a piece, `saved` holds the
// old bytes from `at` on that were still to be used. Sequence numbers go up
// by one from slot to slot, in a directory's record from file to file.
struct Slot {
    Rewrite rewrite;
    std::uint64_t seq = 0, from = 0, to = 0, at = 0, end = 0;
    std::string_view saved;
    Kind kind = Kind::piece;
};

std::uint64_t slotOffset(std::uint64_t seq) { return (seq % 2) * slotStride; }

// The slot's header at out (slotHeaderBytes); its saved bytes follow it.
void encodeSlotHeader(const Slot& s, char* out) {
    std::memset(out, 0, slotHeaderBytes);
    std::memcpy(out, magic, sizeof magic);
    put64(out + 16, s.rewrite.id.volume);
    put64(out + 24, s.rewrite.id.index);
    put64(out + 32, s.rewrite.oldSize);
    put64(out + 40, s.rewrite.total);
    out[48] = static_cast<char>(s.rewrite.tag);
    out[49] = static_cast<char>(s.rewrite.prefix.size());
    std::memcpy(out + 50, s.rewrite.prefix.data(), s.rewrite.prefix.size());
    out[58] = static_cast<char>(s.kind);
    put64(out + 64, s.seq);
    put64(out + 72, s.from);
    put64(out + 80, s.to);
    put64(out + 88, s.at);
    put64(out + 96, s.end);
    put64(out + 104, s.saved.size());
    put64(out + 112, checksum(s.saved, checksum(std::string_view(out, 112))));
}

std::optional<Slot> decodeSlot(std::string_view record, std::uint64_t offset) {
    if (record.size() < offset + slotHeaderBytes) return std::nullopt;
    const char* p = record.data() + offset;
    if (std::memcmp(p, magic, sizeof magic) != 0) return std::nullopt;
    const std::uint64_t savedLength = get64(p + 104);
    const auto prefixLength = static_cast<std::size_t>(static_cast<unsigned char>(p[49]));
    if (savedLength > sliceBytes || prefixLength > maxPrefix ||
        record.size() < offset + slotHeaderBytes + savedLength)
        return std::nullopt;
    Slot s;
    s.saved = record.substr(offset + slotHeaderBytes, savedLength);
    if (get64(p + 112) != checksum(s.saved, checksum(std::string_view(p, 112)))) return std::nullopt;
    s.rewrite = {{get64(p + 16), get64(p + 24)}, get64(p + 32), get64(p + 40), static_cast<std::uint8_t>(p[48]),
                 std::string(p + 50, prefixLength)};
    s.seq = get64(p + 64);
    s.from = get64(p + 72);
    s.to = get64(p + 80);
    s.at = get64(p + 88);
    s.end = get64(p + 96);
    if (static_cast<unsigned char>(p[58]) > static_cast<unsigned char>(Kind::idle)) return std::nullopt;
    s.kind = static_cast<Kind>(p[58]);
    // Sequence 0 was the reservation before slots had kinds.
    if (s.seq == 0 && s.kind == Kind::piece) s.kind = Kind::reserving;
    if (s.from > s.to || s.at > s.end || s.end > s.rewrite.total || s.to > s.rewrite.oldSize) return std::nullopt;
    return s;
}

// The slot written last; nullopt when neither is whole.
std::optional<Slot> latestSlot(std::string_view record) {
    std::optional<Slot> last;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto s = decodeSlot(record, i * slotStride);
        if (s && (!last || s->seq > last->seq)) last = s;
    }
    return last;
}

// A record torn as its first slot went in, as opposed to a file of someone
// else's under a record's name: empty, or the start of a slot where the
// first one goes (sequence 1, the second place, behind a hole of zeros).
bool tornRecord(std::string_view record) {
    const auto slotStart = [](std::string_view at) {
        return std::memcmp(at.data(), magic, std::min(at.size(), sizeof magic)) == 0;
    };
    if (slotStart(record)) return true;
    if (record.size() <= slotOffset(1)) return false;
    const std::string_view hole = record.substr(0, slotOffset(1));
    return hole.find_first_not_of('\0') == std::string_view::npos && slotStart(record.substr(hole.size()));
}

// The header first, then the saved bytes from where they are: a slot cut
// between the two fails its checksum, and so does the first one (a torn
// record, above).
std::expected<void, Failure> writeSlot(const Handle& record, const Slot& s) {
    char header[slotHeaderBytes];
    encodeSlotHeader(s, header);
    const std::uint64_t at = slotOffset(s.seq);
    auto w = platform::writeAt(record, at, std::string_view(header, slotHeaderBytes));
    if (!w || s.saved.empty()) return w;
    return platform::writeAt(record, at + slotHeaderBytes, s.saved);
}

struct Progress {
    std::size_t to;     // body bytes [0, to) are still to be written
    std::uint64_t end;  // ... as the file's bytes before this offset
};

// The pieces of body[0, to) and the prefix, the last first. A large body's
// pieces are made on helper threads, a few ahead of the writes (and by the
// writing thread too where it would wait for a single helper): making them
// (reading and decoding) and writing them then take their time side by
// side. Every piece after piece k is made from body bytes in front of those
// piece k covers, so the making never reads what a write has changed.
class BackwardPieces {
public:
    struct Piece {
        std::size_t from;        // the body bytes [from, to) it is made of,
        std::string_view input;  // which are these
        std::string_view bytes;
    };

    // `source` is the file an unread body is read from.
    BackwardPieces(const NewContent& c, std::size_t to, const OpenedFile* source)
        : c_(c),
          to_(to),
          count_(std::max<std::size_t>(1, (to + pieceBytes - 1) / pieceBytes)),
          source_(source),
          // A copy is read straight into its place; a transform's input needs room of its own.
          inputBytes_(c.unread && c.transform != nullptr ? std::min(to, pieceBytes) : 0) {}
    BackwardPieces(const BackwardPieces&) = delete;
    BackwardPieces& operator=(const BackwardPieces&) = delete;

    ~BackwardPieces() {
        if (makers_.empty()) return;
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        freed_.notify_all();
        for (std::thread& t : makers_) t.join();
    }

    // False when the buffers cannot be had.
    bool start() {
        const std::size_t growth = c_.transform != nullptr ? c_.transform->growth : 1;
        // Whole pages, so that every piece is read to a page's start.
        bufferBytes_ = roundedToPages(inputBytes_ + c_.prefix.size() + std::min(to_, pieceBytes) * growth);
        const unsigned cores = platform::processors();
        // One helper where the pieces only move bytes; a decoding takes
        // longer than a write, and more helpers keep up with it.
        const std::size_t helpers =
            count_ < aheadFrom || cores == 1 ? 0
            : c_.transform == nullptr     ? 1
                                          : std::clamp<std::size_t>(cores == 0 ? 1 : cores - 1, 1, maxHelpers);
        ring_ = helpers == 0 ? 1 : helpers + spare;
        try {
            // As many pieces to a buffer as a large page holds: where the
            // system has them, the buffers the look gave back serve them,
            // where one long buffer would touch fresh pages (on some
            // virtual machines 3 ms each).
            const std::size_t fit = platform::largePageBytes / std::max<std::size_t>(bufferBytes_, 1);
            perBuffer_ = std::max<std::size_t>(fit, 1);
            for (std::size_t i = 0; i < ring_; i += perBuffer_)
                buffers_.emplace_back(bufferBytes_ * std::min(perBuffer_, ring_ - i));
            made_.reset(new Made[ring_]);
            for (std::size_t i = 0; i < helpers; ++i) {
                makers_.emplace_back([this] { makeAhead(); });
                platform::placeApart(makers_.back());
            }
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::system_error&) {
            // Made with fewer helpers, or in turn with the writes.
        }
        return true;
    }

    // The next piece; the one handed out before it is done with.
    std::expected<Piece, Failure> next() {
        const std::size_t k = taken_++;
        if (makers_.empty()) return make(k, buffer(k));
        std::unique_lock lock(mutex_);
        done_ = k;
        freed_.notify_one();
        while (made_[k % ring_].index != k + 1) {
            // Rather than wait, a piece further on is made here, where a
            // single helper cannot keep up; with more, the writes would.
            if (makers_.size() == 1 && claim()) {
                const std::size_t j = claimed_++;
                lock.unlock();
                auto piece = make(j, buffer(j));
                lock.lock();
                made_[j % ring_] = {j + 1, std::move(piece)};
                continue;
            }
            await(lock, madeOne_, [&] {
                return made_[k % ring_].index == k + 1 || (makers_.size() == 1 && claim());
            });
        }
        return std::move(made_[k % ring_].piece);
    }

private:
    // Pieces in hand at once beyond one per helper: the one being written,
    // and room to make ahead.
    static constexpr std::size_t spare = 2;
    static constexpr std::size_t maxHelpers = 2;
    // Below this many pieces a second thread costs more than it saves.
    static constexpr std::size_t aheadFrom = 4;

    // A wait for the other threads looks again and again for a short while,
    // about the time a piece takes, before it sleeps: on some virtual
    // machines a sleeping thread wakes late, and the pieces go to and fro a
    // thousand times for 256 MiB (measured there: 73 to 82 ms with every
    // wait asleep, 60 to 71 ms spinning for 30 to 300 µs first, for no more
    // processor time).
    static constexpr std::chrono::microseconds spinning{200};
    template <class Ready>
    static void await(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) {
        if (ready()) return;
        const auto until = std::chrono::steady_clock::now() + spinning;
        do {
            lock.unlock();
            for (int i = 0; i < 64; ++i) platform::relax();
            lock.lock();
            if (ready()) return;
        } while (std::chrono::steady_clock::now() < until);
        cv.wait(lock, ready);
    }

    std::size_t from(std::size_t k) const { return to_ - std::min(to_, (k + 1) * pieceBytes); }
    char* buffer(std::size_t k) const {
        const std::size_t i = k % ring_;
        return buffers_[i / perBuffer_].data() + i % perBuffer_ * bufferBytes_;
    }
    // Whether a piece is left to make whose buffer is free (under the lock).
    bool claim() const { return claimed_ < count_ && claimed_ < done_ + ring_; }

    std::expected<Piece, Failure> make(std::size_t k, char* buffer) const {
        const std::size_t from = this->from(k), to = to_ - k * pieceBytes, n = to - from;
        char* const start = buffer + inputBytes_;
        char* out = start;
        if (from == 0) out = std::copy(c_.prefix.begin(), c_.prefix.end(), out);
        std::string_view part;
        if (c_.unread) {
            char* into = c_.transform != nullptr ? buffer : out;
            auto got = platform::readPart(*source_, from, into, n);
            if (!got) return std::unexpected(std::move(got.error()));
            // Cut short since it was looked at: not the bytes that were measured.
            if (*got < n) return std::unexpected(Failure{FileOp::write, Cause::system, changedDuringRewriteText});
            part = {into, n};
            if (c_.transform == nullptr) return Piece{from, part, {start, static_cast<std::size_t>(out + n - start)}};
        } else {
            part = c_.body.substr(from, n);
        }
        out = c_.transform != nullptr ? c_.transform->render(part, out)
                                      : std::copy(part.begin(), part.end(), out);
        return Piece{from, part, {start, static_cast<std::size_t>(out - start)}};
    }

    void makeAhead() {
        std::unique_lock lock(mutex_);
        for (;;) {
            await(lock, freed_, [&] { return stop_ || claimed_ >= count_ || claim(); });
            if (stop_ || claimed_ >= count_) return;
            const std::size_t k = claimed_++;
            lock.unlock();
            auto piece = make(k, buffer(k));

            lock.lock();
            made_[k % ring_] = {k + 1, std::move(piece)};
            madeOne_.notify_one();
            // Another helper may claim what this one's claim left free.
            freed_.notify_one();
        }
    }

    struct Made {
        std::size_t index = 0;  // the piece's number + 1; 0 while none is there
        std::expected<Piece, Failure> piece;
    };

    const NewContent& c_;
    const std::size_t to_;
    const std::size_t count_;
    const OpenedFile* const source_;
    const std::size_t inputBytes_;
    std::size_t bufferBytes_ = 0;
    std::size_t ring_ = 1;
    std::size_t perBuffer_ = 1;
    std::vector<platform::PageBuffer> buffers_;
    std::size_t taken_ = 0;  // pieces handed out, by the writing thread only
    std::vector<std::thread> makers_;
    // The rest under the lock.
    std::mutex mutex_;
    std::condition_variable madeOne_, freed_;
    std::size_t claimed_ = 0;  // pieces begun, by any thread
    std::size_t done_ = 0;     // pieces written, whose buffers may take others
    std::unique_ptr<Made[]> made_;
    bool stop_ = false;
};

// Writes body[0, to) and the prefix backwards, each piece recorded first
// under the sequence number `seq`, which goes up. The body is the file's old
// content as far as it is still to be used.
std::expected<void, Failure> writeBackward(const Handle& file, const Handle& record, std::uint64_t& seq,
                                           const Rewrite& rewrite, const NewContent& c, Progress p,
                                           const OpenedFile* source) {
    BackwardPieces pieces(c, p.to, source);
    if (!pieces.start()) return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});
    // The body still to be used as of the slot written last. A piece that
    // lands wholly beyond it overwrites nothing that slot's resume reads, so
    // it needs no slot of its own: the resume redoes it from that slot, to
    // the same bytes. Past the start of a file whose new content has grown
    // ahead of the old, one slot so covers many pieces.
    std::optional<std::uint64_t> recordedTo;
    for (;;) {
        auto made = pieces.next();
        if (!made) return std::unexpected(std::move(made.error()));
        const auto [from, input, piece] = *made;
        const auto length = static_cast<std::uint64_t>(piece.size());
        // Made from the same bytes as the measure, a piece lands at or after
        // the bytes it was made from, and the last one at the start: where
        // not, the saved bytes would not be the piece's own.
        if (p.end < from || length > p.end - from || (from == 0 && length != p.end))
            return std::unexpected(Failure{FileOp::write, Cause::system, changedDuringRewriteText});
        const std::uint64_t at = p.end - length;
        const std::uint64_t savedEnd = std::min<std::uint64_t>(p.end, p.to);
        const std::string_view saved =
            at < savedEnd ? input.substr(static_cast<std::size_t>(at - from), static_cast<std::size_t>(savedEnd - at))
                          : std::string_view{};
        if (!recordedTo || at < *recordedTo) {
            if (auto w = writeSlot(record, {rewrite, seq, from, p.to, at, p.end, saved}); !w) return w;
            ++seq;
            recordedTo = p.to;
        }
        if (auto w = platform::writeAt(file, at, piece); !w) return w;
        if (from == 0) return {};
        p = {from, at};
    }
}

// Beside the entry, after its name; for a name near the file system's limit
// (255 bytes on Linux, 255 UTF-16 units on Windows, never more bytes) a
// short name made from it instead, the same every time.
std::string recordName(const OpenedFile& file) {
    if (file.name.size() + recordSuffix.size() <= 255) return file.name + std::string(recordSuffix);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".~kodrena-";
    for (std::uint64_t h = checksum(file.name), i = 0; i < 16; ++i, h >>= 4) name += hex[h & 0xF];
    return name + "~";
}

// Completes the rewrite that `last`, the latest slot in `record`, belongs
// to; a dry run only checks that it fits the file. `next` is the record's
// next sequence number. None when nothing of it had been written.
std::expected<Resumed, Failure> complete(OpenedFile& file, const Handle& record, const Slot& last,
                                         std::uint64_t& next, std::span<const Transform* const> transforms,
                                         bool dryRun) {
    const Rewrite& rewrite = last.rewrite;
    const Transform* transform = nullptr;
    if (rewrite.tag != 0) {
        const auto t = std::find_if(transforms.begin(), transforms.end(),
                                    [&](const Transform* t) { return t->tag == rewrite.tag; });
        if (t == transforms.end()) return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
        transform = *t;
    }
    if (rewrite.id != file.id || file.size < std::min(rewrite.oldSize, rewrite.total) ||
        file.size > std::max(rewrite.oldSize, rewrite.total))
        return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
    if (dryRun) return Resumed::pending;

    auto opened = platform::openForWriting(file);
    if (!opened) return std::unexpected(opened.error());
    Handle& h = *opened;
    if (last.kind == Kind::reserving) {
        // About to reserve, no piece begun: at most the file grew.
        if (file.size != rewrite.oldSize) {
            if (auto r = platform::setLength(h, rewrite.oldSize); !r) return std::unexpected(r.error());
            file.size = rewrite.oldSize;  // what a read of it now finds
        }
        return Resumed::none;
    }
    // The old bytes the torn piece may have covered, back in place: then all
    // of the body still to be used is whole again, and the piece is redone.
    if (auto w = platform::writeAt(h, last.at, last.saved); !w) return std::unexpected(w.error());
    auto now = platform::readAll(file.file);
    if (!now) return std::unexpected(now.error());
    if (now->size() < last.to) return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
    const NewContent rest{rewrite.prefix, std::string_view(*now).substr(0, static_cast<std::size_t>(last.to)),
                          transform};
    if (auto w = writeBackward(h, record, next, rewrite, rest, {static_cast<std::size_t>(last.to), last.end}, nullptr);
        !w)
        return std::unexpected(w.error());
    if (now->size() > rewrite.total) {
        if (auto r = platform::setLength(h, rewrite.total); !r) return std::unexpected(r.error());
    }
    if (auto closed = h.close(); !closed) return std::unexpected(closed.error());
    return Resumed::finished;
}

// The file's first `n` bytes read into memory, to be put back should the
// rewrite fail.
std::expected<void, Failure> readOriginal(const OpenedFile& file, std::uint64_t n, std::string& copy) {
    try {
        copy.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});
    } catch (const std::length_error&) {
        return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});
    }
    auto got = platform::readPart(file, 0, copy.data(), copy.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < copy.size()) return std::unexpected(Failure{FileOp::write, Cause::system, changedDuringRewriteText});
    return {};
}

}  // namespace

// What the rewrite and the resume do with the directory's record.
struct RecordAccess {
    using State = Records::State;

    // Makes the file's directory the one records are kept for, looking once
    // at a record there. A dry run takes nothing over.
    static void enter(Records& r, const OpenedFile& file, bool dryRun) {
        if (r.place_.directory == file.directory && r.dryRun_ == dryRun) return;
        r.leave();
        r.place_.directory = file.directory;
        r.dryRun_ = dryRun;
        // Not one we may use (a link, another run's) unless found otherwise.
        r.state_ = State::kept;
        auto found = platform::openRecord(file, directoryRecordName);
        if (!found) return;
        if (!*found) {
            r.state_ = State::none;
            return;
        }
        Handle h = std::move(**found);
        const auto bytes = platform::readAll(h);
        if (!bytes) return;
        const auto last = latestSlot(*bytes);
        if (last && last->kind != Kind::idle) {
            r.handle_ = std::move(h);
            r.state_ = State::pending;
            r.pendingId_ = last->rewrite.id;
            r.next_ = last->seq + 1;
            return;
        }
        // Nothing in progress: a run killed between files, or as it made it.
        // Only our own private one takes the slots of this run's files.
        if ((!last && !tornRecord(*bytes)) || dryRun || !platform::recordTrust(file, h).ours) return;
        r.handle_ = std::move(h);
        r.state_ = State::ours;
        r.next_ = last ? last->seq + 1 : 1;
    }

    // Whether the directory's record takes the file's rewrite; makes it
    // where there is none.
    static bool take(Records& r, const OpenedFile& file) {
        enter(r, file, false);
        if (r.state_ == State::none) {
            auto made = platform::createRecord(file, directoryRecordName);
            if (!made) {
                r.state_ = State::kept;
                return false;
            }
            r.handle_ = std::move(*made);
            r.state_ = State::ours;
            r.next_ = 1;
        }
        return r.state_ == State::ours;
    }

    // The rewrite whose slots went in is complete, or was put back: a slot
    // says so, and the next file may follow. A failure to write it leaves
    // the last piece, which a later run redoes to the same bytes.
    static void settle(Records& r) {
        (void)writeSlot(r.handle_, {Rewrite{}, r.next_, 0, 0, 0, 0, {}, Kind::idle});
        ++r.next_;
        r.state_ = State::ours;
    }

    // What this run leaves for the next: kept as it is.
    static void keep(Records& r) {
        r.handle_.reset();
        r.state_ = State::kept;
    }

    static Handle& handle(Records& r) { return r.handle_; }
    static std::uint64_t& next(Records& r) { return r.next_; }
    static bool pendingFor(const Records& r, const OpenedFile& file) {
        return r.state_ == State::pending && r.pendingId_ == file.id;
    }
};

void Records::leave() noexcept {
    if (state_ == State::ours) {
        handle_.reset();
        platform::removeBeside(place_, directoryRecordName);
    }
    handle_.reset();
    place_.directory.reset();
    state_ = State::kept;
}

std::expected<void, Failure> rewriteInPlace(Records& records, const OpenedFile& file, const NewContent& content,
                                            std::string_view original) {
    auto opened = platform::openForWriting(file);
    if (!opened) return std::unexpected(opened.error());
    Handle& h = *opened;
    // The file as it was opened: a file is taken at the size it had then.
    const std::uint64_t oldSize = file.size;
    const std::uint64_t total = sizeOf(content);
    if (content.prefix.size() > maxPrefix) return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});

    // The record first: from here on every change of the file is covered.
    // The directory's where it may be used, else one of the file's own.
    const bool shared = RecordAccess::take(records, file);
    const std::string name = shared ? std::string() : recordName(file);
    Handle own;
    std::uint64_t ownNext = 1;
    if (!shared) {
        auto created = platform::createRecord(file, name);
        if (!created) {
            Failure f = created.error();
            if (f.cause == Cause::nameTaken) f = {FileOp::write, Cause::system, recordInTheWayText};
            return std::unexpected(f);
        }
        own = std::move(*created);
    }
    const Handle& record = shared ? RecordAccess::handle(records) : own;
    std::uint64_t& next = shared ? RecordAccess::next(records) : ownNext;
    // Nothing of this rewrite is left to complete: the record says so, or
    // goes. The directory's goes too after a failure or a large file, whose
    // saved bytes would hold room a full disk may need for the next file.
    auto settle = [&](bool succeeded) {
        if (shared && succeeded && bodySize(content) <= sliceBytes) return RecordAccess::settle(records);
        if (shared) return records.leave();
        own.reset();
        platform::removeBeside(file, name);
    };
    // The file is left part new for the next run to complete from the record.
    auto keep = [&] {
        if (shared) RecordAccess::keep(records);
    };
    const Rewrite rewrite{file.id, oldSize, total,
                          content.transform != nullptr ? content.transform->tag : std::uint8_t{0},
                          std::string(content.prefix)};

    // Written from the file's own bytes, the original is gone as the pieces
    // go in: its room is reserved first, so that a full disk shows while the
    // file is still as it was; where that cannot be, the original is copied
    // to be put back. A copy needs no reservation: its bytes go back on a
    // failure over room the file already has.
    NewContent from = content;
    std::string copy;
    if (content.unread && total > oldSize) {
        if (auto w = writeSlot(record, {rewrite, next, 0, 0, 0, 0, {}, Kind::reserving}); !w) {
            settle(false);
            return w;
        }
        ++next;
        auto reserved = platform::reserve(h, total);
        if (!reserved) {
            (void)platform::setLength(h, oldSize);
            settle(false);
            return std::unexpected(reserved.error());
        }
        if (!*reserved) {
            if (auto copied = readOriginal(file, *content.unread, copy); !copied) {
                settle(false);
                return copied;
            }
            from.body = copy;
            from.unread.reset();
            original = copy;
        }
    }

    auto written = writeBackward(h, record, next, rewrite, from,
                                 {static_cast<std::size_t>(bodySize(from)), total}, &file);
    if (written && total < oldSize) written = platform::setLength(h, total);
    if (!written) {
        // The old bytes at hand go back, and the record with them; otherwise
        // it stays, and the next run completes the file.
        if (!from.unread && platform::writeAt(h, 0, original) && platform::setLength(h, original.size()))
            settle(false);
        else
            keep();
        return std::unexpected(written.error());
    }
    settle(true);
    return h.close();
}

std::expected<Resumed, Failure> resumeRewrite(Records& records, OpenedFile& file, bool dryRun,
                                              std::span<const Transform* const> transforms) {
    const std::string name = recordName(file);
    auto found = platform::openRecord(file, name);
    if (!found) return std::unexpected(found.error());
    RecordAccess::enter(records, file, dryRun);
    if (*found) {
        // A record of the file's own.
        Handle& record = **found;
        auto bytes = platform::readAll(record);
        if (!bytes) return std::unexpected(bytes.error());
        const std::optional<Slot> last = latestSlot(*bytes);
        const platform::RecordTrust trust = platform::recordTrust(file, record);
        auto drop = [&] {
            record.reset();
            platform::removeBeside(file, name);
        };
        if (!last || last->kind == Kind::idle) {
            // Torn as its first slot went in: the file was not touched. A
            // file of someone else's under that name is left alone.
            if (!dryRun && trust.trusted && (last || tornRecord(*bytes))) drop();
            return Resumed::none;
        }
        if (!trust.trusted) return std::unexpected(Failure{FileOp::read, Cause::system, untrustedRecordText});
        std::uint64_t next = last->seq + 1;
        auto done = complete(file, record, *last, next, transforms, dryRun);
        if (done && *done != Resumed::pending) drop();
        return done;
    }
    if (!RecordAccess::pendingFor(records, file)) return Resumed::none;
    // The directory's record holds this file's rewrite.
    Handle& record = RecordAccess::handle(records);
    auto bytes = platform::readAll(record);
    if (!bytes) return std::unexpected(bytes.error());
    const std::optional<Slot> last = latestSlot(*bytes);
    if (!last || last->kind == Kind::idle || last->rewrite.id != file.id) return Resumed::none;
    if (!platform::recordTrust(file, record).trusted)
        return std::unexpected(Failure{FileOp::read, Cause::system, untrustedRecordText});
    auto done = complete(file, record, *last, RecordAccess::next(records), transforms, dryRun);
    if (done && *done != Resumed::pending) {
        // Done with: it goes, and the next rewrite here makes a new one.
        RecordAccess::settle(records);
        records.leave();
    }
    return done;
}

}  // namespace kodrena::output::detail
