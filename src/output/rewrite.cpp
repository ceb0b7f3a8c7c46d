#include "output/rewrite.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kodrena::output::detail {

namespace {

using platform::Cause;
using platform::Failure;
using platform::FileOp;
using platform::Handle;
using platform::OpenedFile;
using platform::sliceBytes;

constexpr char magic[16] = {'k', 'o', 'd', 'r', 'e', 'n', 'a', ' ', 'r', 'e', 'w', 'r', 'i', 't', 'e', '\0'};
constexpr std::size_t maxPrefix = 8;
constexpr std::size_t headerBytes = 72;  // 64 of fields, then their checksum
constexpr std::size_t slotsAt = 4096;
constexpr std::size_t slotHeaderBytes = 56;  // six fields, then a checksum over them and the saved bytes
constexpr std::uint64_t slotStride = slotHeaderBytes + sliceBytes;

constexpr const char* foreignRecordText =
    "the record of an unfinished rewrite beside it does not fit this file; nothing was changed";
constexpr const char* recordInTheWayText = "a record of an unfinished rewrite is in the way";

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

struct Header {
    platform::FileId id;
    std::uint64_t oldSize = 0;
    std::uint64_t total = 0;
    std::uint8_t tag = 0;
    std::string prefix;
};

std::array<char, headerBytes> encode(const Header& h) {
    std::array<char, headerBytes> b{};
    std::memcpy(b.data(), magic, sizeof magic);
    put64(b.data() + 16, h.id.volume);
    put64(b.data() + 24, h.id.index);
    put64(b.data() + 32, h.oldSize);
    put64(b.data() + 40, h.total);
    b[48] = static_cast<char>(h.tag);
    b[49] = static_cast<char>(h.prefix.size());
    std::memcpy(b.data() + 50, h.prefix.data(), h.prefix.size());
    put64(b.data() + 64, checksum(std::string_view(b.data(), 64)));
    return b;
}

std::optional<Header> decodeHeader(std::string_view b) {
    if (b.size() < headerBytes || std::memcmp(b.data(), magic, sizeof magic) != 0) return std::nullopt;
    if (get64(b.data() + 64) != checksum(b.substr(0, 64))) return std::nullopt;
    Header h;
    h.id = {get64(b.data() + 16), get64(b.data() + 24)};
    h.oldSize = get64(b.data() + 32);
    h.total = get64(b.data() + 40);
    h.tag = static_cast<std::uint8_t>(b[48]);
    const auto n = static_cast<std::size_t>(static_cast<unsigned char>(b[49]));
    if (n > maxPrefix) return std::nullopt;
    h.prefix.assign(b.data() + 50, n);
    return h;
}

// One piece about to be written: body bytes [from, to) become the file's
// bytes [at, end); `saved` old bytes from `at` on were still to be used.
struct Slot {
    std::uint64_t seq = 0, from = 0, to = 0, at = 0, end = 0;
    std::string_view saved;
};

std::uint64_t slotOffset(std::uint64_t seq) { return slotsAt + (seq % 2) * slotStride; }

std::optional<Slot> decodeSlot(std::string_view record, std::uint64_t offset) {
    if (record.size() < offset + slotHeaderBytes) return std::nullopt;
    const char* p = record.data() + offset;
    Slot s{get64(p), get64(p + 8), get64(p + 16), get64(p + 24), get64(p + 32), {}};
    const std::uint64_t savedLength = get64(p + 40);
    if (s.seq == 0 || savedLength > sliceBytes || record.size() < offset + slotHeaderBytes + savedLength)
        return std::nullopt;
    s.saved = record.substr(offset + slotHeaderBytes, savedLength);
    const std::uint64_t sum = checksum(s.saved, checksum(std::string_view(p, 48)));
    if (sum != get64(p + 48) || s.from > s.to || s.at > s.end) return std::nullopt;
    return s;
}

struct Progress {
    std::uint64_t seq;
    std::size_t to;     // body bytes [0, to) are still to be written
    std::uint64_t end;  // ... as the file's bytes before this offset
};

// Writes body[0, to) and the prefix backwards, each piece recorded first.
// `old` is the file's old content (the body, as the rewrite reads it).
std::expected<void, Failure> writeBackward(const Handle& file, const Handle& record, const NewContent& c,
                                           Progress p) {
    const std::size_t growth = c.transform != nullptr ? c.transform->growth : 1;
    std::unique_ptr<char[]> piece, slot;
    try {
        piece.reset(new char[c.prefix.size() + std::min(c.body.size(), sliceBytes) * growth]);
        slot.reset(new char[slotHeaderBytes + sliceBytes]);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});
    }
    for (;;) {
        const std::size_t from = p.to - std::min(sliceBytes, p.to);
        char* out = piece.get();
        if (from == 0) out = std::copy(c.prefix.begin(), c.prefix.end(), out);
        const std::string_view part = c.body.substr(from, p.to - from);
        out = c.transform != nullptr ? c.transform->render(part, out) : std::copy(part.begin(), part.end(), out);
        const auto length = static_cast<std::uint64_t>(out - piece.get());
        const std::uint64_t at = p.end - length;
        const std::uint64_t savedEnd = std::min<std::uint64_t>(p.end, p.to);
        const std::string_view saved =
            at < savedEnd ? c.body.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(savedEnd - at))
                          : std::string_view{};

        char* s = slot.get();
        put64(s, p.seq);
        put64(s + 8, from);
        put64(s + 16, p.to);
        put64(s + 24, at);
        put64(s + 32, p.end);
        put64(s + 40, saved.size());
        put64(s + 48, checksum(saved, checksum(std::string_view(s, 48))));
        std::copy(saved.begin(), saved.end(), s + slotHeaderBytes);
        if (auto w = platform::writeAt(record, slotOffset(p.seq), std::string_view(s, slotHeaderBytes + saved.size())); !w)
            return w;
        if (auto w = platform::writeAt(file, at, std::string_view(piece.get(), length)); !w) return w;
        if (from == 0) return {};
        p = {p.seq + 1, from, at};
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

}  // namespace

std::expected<void, Failure> rewriteInPlace(const OpenedFile& file, const NewContent& content,
                                            std::string_view original) {
    auto opened = platform::openForWriting(file);
    if (!opened) return std::unexpected(opened.error());
    Handle& h = *opened;
    const auto length = platform::lengthOf(h);
    if (!length) return std::unexpected(length.error());
    const std::uint64_t oldSize = *length;
    const std::uint64_t total = sizeOf(content);
    if (content.prefix.size() > maxPrefix) return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});

    // The record first: from here on every change of the file is covered.
    const std::string name = recordName(file);
    auto created = platform::createRecord(file, name);
    if (!created) {
        Failure f = created.error();
        if (f.cause == Cause::nameTaken) f = {FileOp::write, Cause::system, recordInTheWayText};
        return std::unexpected(f);
    }
    Handle& record = *created;
    auto dropRecord = [&] {
        record.reset();
        platform::removeBeside(file, name);
    };
    const Header header{file.id, oldSize, total, content.transform != nullptr ? content.transform->tag : std::uint8_t{0},
                        std::string(content.prefix)};
    const auto encoded = encode(header);
    if (auto w = platform::writeAt(record, 0, std::string_view(encoded.data(), encoded.size())); !w) {
        dropRecord();
        return w;
    }

    // Room reserved before the first old byte is touched, so that a full
    // disk shows while the file is still as it was.
    bool reserved = false;
    if (total > oldSize) {
        auto r = platform::reserve(h, total);
        if (!r) {
            if (auto now = platform::lengthOf(h); now && *now != oldSize) (void)platform::setLength(h, oldSize);
            dropRecord();
            return std::unexpected(r.error());
        }
        reserved = *r;
    }

    // Written from the file's own pages, the original is gone as the pieces
    // go in. That is safe once the room is reserved; without a reservation a
    // full disk could strike part way, so the original is copied first to be
    // put back.
    NewContent from = content;
    std::string copy;
    if (content.bodyIsFile && !reserved) {
        try {
            copy.assign(original);
        } catch (const std::bad_alloc&) {
            dropRecord();
            return std::unexpected(Failure{FileOp::write, Cause::tooLarge, {}});
        }
        from.body = std::string_view(copy).substr(0, content.body.size());
        from.bodyIsFile = false;
        original = copy;
    }

    auto written = writeBackward(h, record, from, {1, from.body.size(), total});
    if (written && total < oldSize) written = platform::setLength(h, total);
    if (!written) {
        if (!from.bodyIsFile) {
            // The old bytes are at hand: put them back, and the record goes.
            if (platform::writeAt(h, 0, original) && platform::setLength(h, original.size())) dropRecord();
        }
        // Otherwise the record stays: the next run completes the file.
        return std::unexpected(written.error());
    }
    dropRecord();
    return h.close();
}

std::expected<Resumed, Failure> resumeRewrite(OpenedFile& file, bool dryRun,
                                              std::span<const Transform* const> transforms) {
    const std::string name = recordName(file);
    auto found = platform::openRecord(file, name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return Resumed::none;
    Handle& record = **found;
    auto bytes = platform::readAll(record);
    if (!bytes) return std::unexpected(bytes.error());
    const auto header = decodeHeader(*bytes);
    if (!header) {
        // Torn while it was made, before the file was touched.
        if (dryRun) return Resumed::none;
        record.reset();
        platform::removeBeside(file, name);
        return Resumed::none;
    }
    const Transform* transform = nullptr;
    if (header->tag != 0) {
        const auto t = std::find_if(transforms.begin(), transforms.end(),
                                    [&](const Transform* t) { return t->tag == header->tag; });
        if (t == transforms.end()) return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
        transform = *t;
    }
    if (header->id != file.id || file.size < std::min(header->oldSize, header->total) ||
        file.size > std::max(header->oldSize, header->total))
        return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
    if (dryRun) return Resumed::pending;

    std::optional<Slot> last;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto s = decodeSlot(*bytes, slotsAt + i * slotStride);
        if (s && (!last || s->seq > last->seq)) last = s;
    }
    auto opened = platform::openForWriting(file);
    if (!opened) return std::unexpected(opened.error());
    Handle& h = *opened;
    if (!last) {
        // No piece had begun: at most the reservation lengthened the file.
        if (file.size != header->oldSize) {
            if (auto r = platform::setLength(h, header->oldSize); !r) return std::unexpected(r.error());
            file.size = header->oldSize;  // what a read of it now finds
        }
        record.reset();
        platform::removeBeside(file, name);
        return Resumed::none;
    }
    if (last->end > header->total || last->to > header->oldSize)
        return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
    // The old bytes the torn piece may have covered, back in place: then all
    // of the body still to be used is whole again, and the piece is redone.
    if (auto w = platform::writeAt(h, last->at, last->saved); !w) return std::unexpected(w.error());
    auto now = platform::readAll(file.file);
    if (!now) return std::unexpected(now.error());
    if (now->size() < last->to) return std::unexpected(Failure{FileOp::read, Cause::system, foreignRecordText});
    const NewContent rest{header->prefix, std::string_view(*now).substr(0, static_cast<std::size_t>(last->to)),
                          transform};
    if (auto w = writeBackward(h, record, rest, {last->seq + 1, static_cast<std::size_t>(last->to), last->end}); !w)
        return std::unexpected(w.error());
    if (auto l = platform::lengthOf(h); l && *l > header->total) {
        if (auto r = platform::setLength(h, header->total); !r) return std::unexpected(r.error());
    }
    record.reset();
    platform::removeBeside(file, name);
    if (auto closed = h.close(); !closed) return std::unexpected(closed.error());
    return Resumed::finished;
}

}  // namespace kodrena::output::detail
