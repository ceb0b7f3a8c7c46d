#pragma once
// Classifying a file's content: byte order mark, well-formed UTF-8, or else
// code page 1250 ("ANSI").
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kodrena::encoding {

// The classification of one file's whole content. Held in a signed 64-bit
// integer, so any other value can reach String.
enum class Encoding : std::int64_t { ANSI = 0, UTF8 = 1, UTF8BOM = 2 };

// The display name: "ANSI", "UTF-8", "UTF-8 BOM", and "Ismeretlen" for every
// other value, negative ones included.
std::string_view String(Encoding encoding) noexcept;

// True when the bytes are well-formed UTF-8 exactly as Unicode defines it
// (Table 3-7): no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short by the end. Noncharacters are accepted. Stops soon after
// the first ill-formed sequence.
bool validUTF8(std::string_view bytes) noexcept;

// UTF8BOM when the first three bytes are EF BB BF (nothing after them is
// looked at); else UTF8 when the whole content is well-formed UTF-8 (empty
// content included); else ANSI. Only reads; allocates nothing.
Encoding detectEncoding(std::string_view content) noexcept;

// What the run must know of a content before it may change the file: its
// class, and whether it holds a NUL byte, which no text of ours does.
struct TextScan {
    Encoding encoding;
    // A NUL occurs. The scan stops at the first one, so `encoding` then
    // only says how far the bytes before it were well-formed (ANSI or UTF8).
    // UTF8BOM content is not looked at and never holds one here.
    bool holdsNul;
    // ANSI without a NUL: the length of the content's UTF-8 form from code
    // page 1250 (decodedSizeCP1250); 0 otherwise, and from a TextScanner
    // made without `measure`.
    std::size_t decodedSize = 0;
    // A NUL or another byte no text holds occurs: a C0 control other than
    // TAB, LF, VT, FF, CR, SUB (1A) and ESC. Such content is binary (most
    // compressed data is), whatever `encoding` says. UTF8BOM content is not
    // looked at.
    bool binary = false;
    // Not binary: how many bytes code page 1250 leaves undefined (81 83 88
    // 90 98, which decode to U+FFFD); 0 for UTF8BOM content.
    std::uint64_t undefined = 0;
};
// The scan of a content held whole: UTF8BOM when it begins with the mark
// (nothing after it is looked at), else UTF8 or ANSI and the NUL as above.
TextScan scanText(std::string_view content) noexcept;

// scanText for content that comes a part at a time, never held whole: the
// parts in order, cut anywhere. It says only what the UTF-8 and NUL parts
// of scanText say (`encoding` is UTF8 or ANSI): the mark is the caller's to
// look for in the first bytes.
class TextScanner {
public:
    // With `measure`, decodedSize is counted too, over every part while it
    // is at hand: which content is ANSI shows only on the way.
    explicit TextScanner(bool measure = false) noexcept : measure_(measure) {}
    // Takes the next part; `last` when nothing follows it.
    void feed(std::string_view part, bool last = false) noexcept;
    // A NUL was found: nothing that follows can change the result.
    [[nodiscard]] bool settled() const noexcept { return nul_; }
    // A byte no text holds was found (TextScan::binary): the content is
    // binary whatever follows, though the rest of the result is not settled.
    [[nodiscard]] bool binary() const noexcept { return nul_ || binary_; }
    // A sequence UTF-8 never has was found: the content is ANSI whatever follows.
    [[nodiscard]] bool illFormed() const noexcept { return !wellFormed_; }
    // With `measure`: decodedSize of the parts fed so far, whatever the
    // class; parts fed once settled() are not counted.
    [[nodiscard]] std::size_t measuredSize() const noexcept { return decoded_; }
    // What the parts fed so far say; a sequence the last of them cuts short
    // makes the content ANSI.
    [[nodiscard]] TextScan result() const noexcept {
        const bool utf8 = wellFormed_ && carried_ == 0;
        return {utf8 ? Encoding::UTF8 : Encoding::ANSI, nul_, utf8 || nul_ ? 0 : decoded_, nul_ || binary_,
                nul_ || binary_ ? 0 : undefined_};
    }

private:
    void scan(std::string_view bytes) noexcept;

    bool measure_;
    std::size_t decoded_ = 0;
    bool wellFormed_ = true;
    bool nul_ = false;
    bool binary_ = false;
    std::uint64_t undefined_ = 0;
    // The start of a sequence that the last part cut off, up to three bytes.
    char carry_[4] = {};
    std::size_t carried_ = 0;
};

}  // namespace kodrena::encoding
