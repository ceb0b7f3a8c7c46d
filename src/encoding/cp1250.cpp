#include "encoding/cp1250.h"

#include <algorithm>
#include <new>

#include "encoding/kernels.h"

namespace kodrena::encoding {
namespace {

const detail::Cp1250Decoder& decoder() noexcept {
    static const detail::Cp1250Decoder& best = detail::bestCp1250Decoder();
    return best;
}

const unsigned char* bytesOf(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t decodedSizeCP1250(std::string_view content) noexcept {
    return decoder().decodedSize(bytesOf(content), content.size());
}

char* decodeCP1250Into(std::string_view content, char* out) noexcept {
    return decoder().decode(bytesOf(content), content.size(), out);
}

std::string decodeCP1250(std::string_view content, std::string_view prefix) {
    return detail::decodeCP1250With(decoder(), content, prefix);
}

std::string detail::decodeCP1250With(const Cp1250Decoder& decoder, std::string_view content,
                                     std::string_view prefix) {
    const std::size_t decoded = decoder.decodedSize(bytesOf(content), content.size());
    std::string result;
    // At most 3n + prefix, far below max_size for anything that fits in memory;
    // the check keeps length_error out of the promise all the same.
    if (decoded > result.max_size() - prefix.size()) throw std::bad_alloc();
    const std::size_t total = prefix.size() + decoded;
    // resize_and_overwrite leaves the bytes unwritten until the kernel fills
    // them. (GCC 12 hands the operation the capacity it chose, not the size asked.)
    result.resize_and_overwrite(total, [&](char* out, std::size_t) {
        decoder.decode(bytesOf(content), content.size(), std::copy(prefix.begin(), prefix.end(), out));
        return total;
    });
    return result;
}

}  // namespace kodrena::encoding
