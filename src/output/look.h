#pragma once
// What a file holds, as far as the run must know it before anything changes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "encoding/encoding.h"
#include "encoding/judge.h"
#include "platform/files.h"

namespace kodrena::output {

// What is read, made or written at a time: a file up to this size is held
// whole and written from memory; a larger one is read again as it is needed,
// so no file costs more memory than a few of these. Small, as on some
// machines the first touch of each page of a buffer costs more than the
// bytes read into it (docs/PERFORMANCE.md).
inline constexpr std::size_t bufferBytes = std::size_t{64} << 10;

struct Look {
    encoding::Encoding encoding = encoding::Encoding::UTF8;
    bool utf16 = false;   // it begins with a UTF-16 (or UTF-32 LE) byte order mark
    // It holds a NUL or another control byte that no text has, or a hole:
    // no text of ours does.
    bool binary = false;
    // ANSI: the length of its conversion (without a mark).
    std::uint64_t decodedSize = 0;
    // What the user is told of text that may not be what it seems.
    encoding::Verdict verdict;
    // The whole content, where it fits in one buffer; else empty.
    bool held = false;
    std::string bytes;
};

// Reads the file once, from its start to the size it had when opened, and
// stops at the first sign that settles it (the UTF-8 mark, a NUL). Error
// "read", cutShort when the file ends before that size.
[[nodiscard]] std::expected<Look, platform::FileError> look(platform::File& file);

}  // namespace kodrena::output
