#include "encoding/encoding.h"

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

TextScan scanText(std::string_view content) noexcept {
    if (content.starts_with(utf8BOM)) return {Encoding::UTF8BOM, false};
    static const detail::ScanFn scan = detail::bestUtf8Validator().scan;
    const detail::Utf8Scan found = scan(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    return {found.wellFormed ? Encoding::UTF8 : Encoding::ANSI, found.holdsNul};
}

}  // namespace kodrena::encoding
