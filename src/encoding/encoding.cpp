#include "encoding/encoding.h"

#include <algorithm>
#include <cstring>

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

std::size_t measured(std::string_view part) noexcept {
    static const detail::DecodedSizeFn measure = detail::bestCp1250Decoder().decodedSize;
    return measure(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

detail::Utf8Scan scanned(std::string_view part) noexcept {
    static const detail::ScanFn scan = detail::bestUtf8Validator().scan;
    return scan(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

detail::BinaryScan binaryScan(std::string_view part) noexcept {
    static const detail::BinaryFn binary = detail::bestUtf8Validator().binary;
    return binary(reinterpret_cast<const unsigned char*>(part.data()), part.size());
}

}  // namespace

TextScan scanText(std::string_view content) noexcept {
    if (content.starts_with(utf8BOM)) return {Encoding::UTF8BOM, false};
    const detail::Utf8Scan found = scanned(content);
    const bool ansi = !found.wellFormed && !found.holdsNul;
    const detail::BinaryScan bytes = found.holdsNul ? detail::BinaryScan{true, 0} : binaryScan(content);
    return {found.wellFormed ? Encoding::UTF8 : Encoding::ANSI, found.holdsNul, ansi ? measured(content) : 0,
            bytes.binary, bytes.undefined};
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
    // Its own pass over the part, while the part is in the caches: the
    // control bytes are no business of the UTF-8 validators.
    if (!binary_) {
        const detail::BinaryScan bytes = binaryScan(part);
        binary_ = bytes.binary;
        undefined_ += bytes.undefined;
    }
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
