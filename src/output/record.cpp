/*
 * Turns a rewrite record's header into bytes and back, and names a file's record. encode writes
 * the fields in a fixed order through Writer into copyOffset zero bytes, then appends a checksum
 * of everything before it. decode reads the same order through Reader, so the two must list the
 * fields identically. It calls a record whole only when every field fits, both flag bytes are 0 or
 * 1, and the checksum matches. Bytes that begin with the older magic are instead scanned slot by
 * slot for the file numbers they name.
 */
#include "output/record.h"

#include <cstring>

namespace kodrena::output::detail {

namespace {

constexpr char magic[16] = {'k', 'o', 'd', 'r', 'e', 'n', 'a', ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l', '2'};
// The records of the versions that rewrote backwards, from the end: two
// slots, each naming the file at `outdatedIndexAt`.
constexpr std::string_view outdatedMagic{"kodrena rewrite\0", 16};
constexpr std::size_t outdatedIndexAt = 24;
// With 256 << 10 = 262144, each slot starts 262264 bytes after the previous one.
constexpr std::size_t outdatedSlotStride = 120 + (std::size_t{256} << 10);

// Each byte is xored in and then multiplied, with 64-bit wraparound. Empty input returns the
// starting constant.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}

// Writes with no bounds check. encode's header needs 140 bytes: 16 for the magic, 2 flags, 3 ids
// of 24, 2 sizes, 9 and 17 for the texts, and 8 for the checksum. That fits well inside
// copyOffset.
class Writer {
public:
    explicit Writer(char* at) : at_(at) {}
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void i64(std::int64_t v) { bytes(&v, 8); }
    void byte(unsigned char v) { bytes(&v, 1); }
    // At most `room` bytes, behind their count.
    void text(std::string_view t, std::size_t room) {
        t = t.substr(0, room);
        byte(static_cast<unsigned char>(t.size()));
        bytes(t.data(), t.size());
        at_ += room - t.size();
    }
    void id(const platform::FileId& id) { u64(id.volume), u64(id.index), u64(id.birth); }
    void stamp(const platform::Stamp& s) { u64(s.size), i64(s.written), i64(s.changed); }
    void bytes(const void* p, std::size_t n) {
        std::memcpy(at_, p, n);
        at_ += n;
    }
    [[nodiscard]] const char* at() const { return at_; }

private:
    char* at_;
};

// Once a read does not fit, good_ stays false and every later read yields zero or empty, so decode
// needs only one check at the end.
class Reader {
public:
    explicit Reader(std::string_view from) : from_(from) {}
    std::uint64_t u64() { return take<std::uint64_t>(); }
    std::int64_t i64() { return take<std::int64_t>(); }
    unsigned char byte() { return take<unsigned char>(); }
    // A count above room, or a padded field running past the input, marks the reader bad. Like
    // Writer::text, it advances by the whole room.
    std::string text(std::size_t room) {
        const unsigned char n = byte();
        if (n > room || !fits(room)) return (good_ = false, std::string());
        std::string t(from_.substr(at_, n));
        at_ += room;
        return t;
    }
    // A braced list is evaluated left to right, so volume, index and birth come off in the order
    // Writer::id wrote them.
    platform::FileId id() { return {u64(), u64(), u64()}; }
    platform::Stamp stamp() { return {u64(), i64(), i64()}; }
    [[nodiscard]] bool good() const { return good_; }
    [[nodiscard]] std::size_t at() const { return at_; }

private:
    template <typename T>
    T take() {
        T v{};
        if (!fits(sizeof v)) return (good_ = false, v);
        std::memcpy(&v, from_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    [[nodiscard]] bool fits(std::size_t n) const { return good_ && at_ + n <= from_.size(); }
    std::string_view from_;
    std::size_t at_ = 0;
    bool good_ = true;
};

}  // namespace

std::string encode(const Record& r) {
    std::string out(copyOffset, '\0');
    Writer w(out.data());
    w.bytes(magic, sizeof magic);
    w.byte(r.idle ? 1 : 0);
    w.id(r.file);
    w.u64(r.oldSize), w.u64(r.newSize);
    w.byte(r.decode ? 1 : 0);
    w.text(r.prefix, maxPrefix);
    w.text(r.backup, maxSuffix);
    w.id(r.backupId);
    w.stamp(r.backupStamp);
    const auto length = static_cast<std::size_t>(w.at() - out.data());
    w.u64(checksum(std::string_view(out).substr(0, length)));
    return out;
}

// Nothing here decides on its own that a record is whole. Starting as damaged means a cut-short
// header, bad flags or a wrong checksum all leave it damaged.
Read decode(std::string_view bytes) {
    Read read;
    if (bytes.starts_with(outdatedMagic)) {
        read.layout = Layout::outdated;
        // Only slots that begin with the outdated magic count. Each one needs 32 bytes to hold the
        // 8-byte number at offset 24, read in the machine's byte order.
        for (std::size_t at = 0; at + outdatedIndexAt + 8 <= bytes.size(); at += outdatedSlotStride) {
            if (bytes.substr(at, outdatedMagic.size()) != outdatedMagic) continue;
            std::uint64_t index;
            std::memcpy(&index, bytes.data() + at + outdatedIndexAt, 8);
            read.outdatedFiles.push_back(index);
        }
        return read;
    }
    // Neither magic leaves the default layout, foreign.
    if (!bytes.starts_with(std::string_view(magic, sizeof magic))) return read;
    read.layout = Layout::damaged;
    Reader in(bytes.substr(sizeof magic));
    Record r;
    const unsigned char idle = in.byte();
    r.idle = idle == 1;
    r.file = in.id();
    r.oldSize = in.u64(), r.newSize = in.u64();
    const unsigned char decode = in.byte();
    r.decode = decode == 1;
    r.prefix = in.text(maxPrefix);
    r.backup = in.text(maxSuffix);
    r.backupId = in.id();
    r.backupStamp = in.stamp();
    // This is 16 + 124 = 132, the same span encode hashed before writing the checksum.
    const std::size_t length = sizeof magic + in.at();
    const std::uint64_t sum = in.u64();
    if (!in.good() || idle > 1 || decode > 1 || sum != checksum(bytes.substr(0, length))) return read;
    read.layout = Layout::whole;
    read.record = std::move(r);
    return read;
}

// A name of up to 245 bytes gets the 10-byte suffix, so "a.txt" becomes "a.txt.~kodrena~". A
// longer one gives a 27-byte name: ".~kodrena-", then 16 hex digits of the name's checksum with
// the lowest nibble first, then "~".
std::string recordName(std::string_view fileName) {
    constexpr std::string_view suffix = ".~kodrena~";
    std::string name;
    if (fileName.size() + suffix.size() <= 255) {
        name = fileName;
        name += suffix;
        return name;
    }
    static constexpr char hex[] = "0123456789abcdef";
    name = ".~kodrena-";
    for (std::uint64_t h = checksum(fileName), i = 0; i < 16; ++i, h >>= 4) name += hex[h & 0xF];
    return name + "~";
}

}  // namespace kodrena::output::detail
