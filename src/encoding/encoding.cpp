#include "encoding/encoding.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "encoding/cp1250.h"
#include "encoding/kernels.h"
#include "platform/threads.h"

namespace kodrena::encoding {

std::string_view String(Encoding encoding) noexcept {
    switch (encoding) {
        case Encoding::ANSI:
            return "ANSI";
        case Encoding::UTF8:
            return "UTF-8";
        case Encoding::UTF8BOM:
            return "UTF-8 BOM";
    }
    return "Ismeretlen";
}

bool validUTF8(std::string_view bytes) noexcept {
    static const detail::ValidateFn validate = detail::bestUtf8Validator().validate;
    return validate(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Encoding detectEncoding(std::string_view content) noexcept {
    if (content.starts_with(utf8BOM)) return Encoding::UTF8BOM;
    return validUTF8(content) ? Encoding::UTF8 : Encoding::ANSI;
}

namespace {

// Below this one thread is quicker than starting a second.
constexpr std::size_t splitFrom = std::size_t{4} << 20;

// How long the sequence that `lead` begins is; 1 for a byte that begins
// none of two bytes or more.
std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// Where a sequence begins that the end of `part` cuts short, or its size.
std::size_t cutSequence(std::string_view part) noexcept {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, part.size()); ++back) {
        const auto b = static_cast<unsigned char>(part[part.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        return sequenceLength(b) > back ? part.size() - back : part.size();
    }
    return part.size();
}

// What a part of the content proved; `decodedSize` as in TextScan.
struct PartScan {
    bool wellFormed;
    bool holdsNul;
    std::size_t decodedSize;
};

std::size_t measured(std::string_view part) noexcept {
    static const detail::DecodedSizeFn measure = detail::bestCp1250Decoder().decodedSize;
    return measure(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

// Blocks small enough to stay in the caches: once the content proves not
// to be UTF-8, the length of its conversion is counted as the rest is
// searched for a NUL, each block while it is still there, instead of in a
// pass of its own.
constexpr std::size_t blockBytes = std::size_t{64} << 10;

detail::Utf8Scan scanned(std::string_view part) noexcept {
    static const detail::ScanFn scan = detail::bestUtf8Validator().scan;
    return scan(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

PartScan scanPart(std::string_view part) noexcept {
    std::size_t at = 0;
    while (at < part.size()) {
        std::string_view block = part.substr(at, blockBytes);
        // Up to a sequence's start, so that a block is well-formed exactly
        // when its share of the part is.
        if (at + block.size() < part.size()) block = block.substr(0, cutSequence(block));
        const detail::Utf8Scan found = scanned(block);
        at += block.size();
        if (found.holdsNul) return {found.wellFormed, true, 0};
        if (!found.wellFormed) {
            std::size_t size = measured(part.substr(0, at));
            for (; at < part.size(); at += blockBytes) {
                block = part.substr(at, blockBytes);
                if (std::memchr(block.data(), 0, block.size()) != nullptr) return {false, true, 0};
                size += measured(block);
            }
            return {false, false, size};
        }
    }
    return {true, false, 0};
}

// Both halves at once where a second thread can be had. The second half
// begins at a sequence's first byte, so each half is well-formed exactly
// when its share of the whole is.
PartScan scanHalves(std::string_view content) noexcept {
    std::size_t half = content.size() / 2;
    while (half < content.size() && (static_cast<unsigned char>(content[half]) & 0xC0) == 0x80) ++half;
    const std::string_view first = content.substr(0, half), second = content.substr(half);
    PartScan later{};
    std::thread worker;
    try {
        worker = std::thread([&] { later = scanPart(second); });
        platform::placeApart(worker);
    } catch (const std::system_error&) {
        return scanPart(content);
    }
    const PartScan early = scanPart(first);
    worker.join();
    // The scan stops at the first NUL: what follows it does not count.
    if (early.holdsNul) return early;
    const bool wellFormed = early.wellFormed && later.wellFormed;
    if (wellFormed || later.holdsNul) return {wellFormed, later.holdsNul, 0};
    // A half that is UTF-8 by itself was not counted.
    return {false, false,
            (early.wellFormed ? measured(first) : early.decodedSize) +
                (later.wellFormed ? measured(second) : later.decodedSize)};
}

}  // namespace

TextScan scanText(std::string_view content) noexcept {
    if (content.starts_with(utf8BOM)) return {Encoding::UTF8BOM, false};
    const PartScan found = content.size() >= splitFrom && platform::processors() != 1
                               ? scanHalves(content)
                               : scanPart(content);
    return {found.wellFormed ? Encoding::UTF8 : Encoding::ANSI, found.holdsNul, found.decodedSize};
}

void TextScanner::scan(std::string_view bytes) noexcept {
    if (bytes.empty()) return;
    if (!wellFormed_) {
        nul_ = std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
        return;
    }
    const detail::Utf8Scan found = scanned(bytes);
    wellFormed_ = found.wellFormed;
    nul_ = found.holdsNul;
}

void TextScanner::feed(std::string_view part, bool last) noexcept {
    if (nul_) return;
    if (measure_) decoded_ += measured(part);
    if (carried_ > 0) {
        // The cut sequence, made whole from the front of this part.
        const std::size_t length = sequenceLength(static_cast<unsigned char>(carry_[0]));
        const std::size_t taken = std::min(length - carried_, part.size());
        std::copy_n(part.begin(), taken, carry_ + carried_);
        carried_ += taken;
        part.remove_prefix(taken);
        if (carried_ < length && !last) return;
        scan(std::string_view(carry_, carried_));
        carried_ = 0;
        if (nul_) return;
    }
    // Once the content is known not to be UTF-8, only a NUL matters.
    const std::size_t cut = last || !wellFormed_ ? part.size() : cutSequence(part);
    scan(part.substr(0, cut));
    if (nul_) return;
    carried_ = part.size() - cut;
    std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(cut), carried_, carry_);
}

}  // namespace kodrena::encoding
