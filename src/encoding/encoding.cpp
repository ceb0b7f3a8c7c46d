#include "encoding/encoding.h"

#include <system_error>
#include <thread>

#include "encoding/cp1250.h"
#include "encoding/kernels.h"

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

detail::Utf8Scan scanPart(std::string_view part, Prefetch prefetch) noexcept {
    static const detail::ScanFn scan = detail::bestUtf8Validator().scan;
    if (prefetch != nullptr) prefetch(part.data(), part.size());
    return scan(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

// Both halves at once where a second thread can be had. The second half
// begins at a sequence's first byte, so each half is well-formed exactly
// when its share of the whole is.
detail::Utf8Scan scanHalves(std::string_view content, Prefetch prefetch) noexcept {
    std::size_t half = content.size() / 2;
    while (half < content.size() && (static_cast<unsigned char>(content[half]) & 0xC0) == 0x80) ++half;
    const std::string_view first = content.substr(0, half), second = content.substr(half);
    detail::Utf8Scan later{};
    std::thread worker;
    try {
        worker = std::thread([&] { later = scanPart(second, prefetch); });
    } catch (const std::system_error&) {
        return scanPart(content, prefetch);
    }
    const detail::Utf8Scan early = scanPart(first, prefetch);
    worker.join();
    // The scan stops at the first NUL: what follows it does not count.
    if (early.holdsNul) return early;
    return {early.wellFormed && later.wellFormed, later.holdsNul};
}

}  // namespace

TextScan scanText(std::string_view content, Prefetch prefetch) noexcept {
    if (content.starts_with(utf8BOM)) return {Encoding::UTF8BOM, false};
    const detail::Utf8Scan found = content.size() >= splitFrom && std::thread::hardware_concurrency() != 1
                                       ? scanHalves(content, prefetch)
                                       : scanPart(content, prefetch);
    return {found.wellFormed ? Encoding::UTF8 : Encoding::ANSI, found.holdsNul};
}

}  // namespace kodrena::encoding
