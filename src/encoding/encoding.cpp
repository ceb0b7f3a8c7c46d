#include "encoding/encoding.h"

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

TextScan scanText(std::string_view content) noexcept {
    if (content.starts_with(utf8BOM)) return {Encoding::UTF8BOM, false};
    const void* nul = std::memchr(content.data(), 0, content.size());
    const std::size_t end = nul != nullptr ? static_cast<const char*>(nul) - content.data() : content.size();
    return {validUTF8(content.substr(0, end)) ? Encoding::UTF8 : Encoding::ANSI, nul != nullptr};
}

}  // namespace kodrena::encoding
