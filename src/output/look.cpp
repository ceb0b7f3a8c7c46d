/*
 * Reads a file in buffer-sized parts to learn its encoding and whether it is text, handing each
 * part in order to a TextScanner and an encoding Judge. A file that fits one buffer keeps its
 * bytes in the Look, so a backup can write exactly what was looked at; a larger one is only
 * scanned. A UTF-8 mark ends the look at once, and a binary scan stops the reading.
 */
#include "output/look.h"

#include <algorithm>
#include <new>

#include "encoding/cp1250.h"

namespace kodrena::output {

namespace {

using encoding::Encoding;
using platform::Cause;
using platform::FileError;
using platform::FileOp;

// A UTF-16 (or UTF-32 LE) byte order mark.
bool utf16Mark(std::string_view start) { return start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF"); }

std::unexpected<FileError> fail(const platform::File& file, Cause cause) {
    return std::unexpected(FileError{FileOp::read, cause, file.path(), {}});
}

}  // namespace

std::expected<Look, FileError> look(platform::File& file) {
    Look seen;
    const std::uint64_t size = file.stamp().size;
    // Zeros of a hole are no text: a sparse file is known without reading it.
    const std::uint64_t readable = size > bufferBytes ? std::min(size, file.firstHole()) : size;
    // Held only when one buffer takes the whole file; otherwise `owned` is reused for every part
    // and then dropped.
    seen.held = size <= bufferBytes;
    std::string owned;
    try {
        (seen.held ? seen.bytes : owned).resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, bufferBytes)));
    } catch (const std::bad_alloc&) {
        // A buffer that cannot be allocated is reported as the file being too large.
        return fail(file, Cause::tooLarge);
    }
    std::string& buffer = seen.held ? seen.bytes : owned;
    encoding::TextScanner scanner(true);
    encoding::Judge judge;
    for (std::uint64_t at = 0; at < readable;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(readable - at, buffer.size()));
        auto got = file.read(at, std::span(buffer.data(), n));
        if (!got) return std::unexpected(std::move(got.error()));
        // A short read is an error, not an end, since the stamp's size says how much is there.
        if (*got < n) return fail(file, Cause::cutShort);
        const std::string_view part(buffer.data(), n);
        if (at == 0) {
            // A UTF-8 mark decides at once: no scan is run and no verdict is set.
            if (part.starts_with(encoding::utf8BOM)) {
                seen.encoding = Encoding::UTF8BOM;
                return seen;
            }
            seen.utf16 = utf16Mark(part);
        }
        const bool last = at + n == readable;
        scanner.feed(part, last);
        if (scanner.binary()) break;
        // The judge learns the scanner's encoding before this part, once ill-formed input or the
        // last part has settled it.
        if (scanner.illFormed() || last) judge.know(scanner.result().encoding);
        judge.feed(part);
        at += n;
    }
    // Closes the scan also when a binary part broke the loop early.
    scanner.feed({}, true);
    const encoding::TextScan scan = scanner.result();
    seen.encoding = scan.encoding;
    // Reading that stopped at a hole leaves `readable` below `size`, which counts as binary.
    seen.binary = scan.binary || readable < size;
    seen.decodedSize = scan.decodedSize;
    if (!seen.binary) seen.verdict = judge.verdict(scan);
    return seen;
}

}  // namespace kodrena::output
