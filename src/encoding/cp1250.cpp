#include "encoding/cp1250.h"

#include <algorithm>
#include <new>

#include "encoding/kernels.h"

namespace kodrena::encoding {
namespace {

// Streaming stores pay off where the output is too large to stay in the
// caches (`whole` the size of all the content) and is nearly all a plain
// copy: measured, up to about one byte in 256 that is not ASCII. With more,
// the plain stores are faster.
bool streams(std::size_t whole, std::size_t size, std::size_t decoded) {
    return whole >= (std::size_t{4} << 20) && decoded - size <= size / 256;
}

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

namespace {

// Large content is decoded without a size pass, into room for the longest
// output, three bytes a byte: an allocation that large comes in pages of its
// own that the system backs only once they are written, so the part the
// text does not reach takes no memory. A size pass costs a read of the whole
// input from memory, and reading each slice into the cache with one first
// did not make the decoding after it faster. Whether a slice goes out with
// streaming stores is judged by the slice before it, as text changes slowly.
constexpr std::size_t kSliced = std::size_t{1} << 20;
constexpr std::size_t kSlice = 256 << 10;

std::string decodeWhole(const detail::Cp1250Decoder& decoder, const unsigned char* data, std::size_t size,
                        std::string_view prefix) {
    const std::size_t decoded = decoder.decodedSize(data, size);
    std::string result;
    // At most 3n + prefix, far below max_size for anything that fits in memory;
    // the check keeps length_error out of the promise all the same.
    if (decoded > result.max_size() - prefix.size()) throw std::bad_alloc();
    const std::size_t total = prefix.size() + decoded;
    // resize_and_overwrite leaves the bytes unwritten until the kernel fills
    // them. (GCC 12 hands the operation the capacity it chose, not the size asked.)
    result.resize_and_overwrite(total, [&](char* out, std::size_t) {
        char* body = std::copy(prefix.begin(), prefix.end(), out);
        (streams(size, size, decoded) ? decoder.decodeStreaming : decoder.decode)(data, size, body);
        return total;
    });
    return result;
}

std::string decodeSliced(const detail::Cp1250Decoder& decoder, const unsigned char* data, std::size_t size,
                         std::string_view prefix) {
    std::string result;
    result.resize_and_overwrite(prefix.size() + 3 * size, [&](char* out, std::size_t) {
        char* o = std::copy(prefix.begin(), prefix.end(), out);
        bool stream = false;
        for (std::size_t at = 0; at < size; at += kSlice) {
            const std::size_t n = std::min(kSlice, size - at);
            char* const from = o;
            o = (stream ? decoder.decodeStreaming : decoder.decode)(data + at, n, o);
            stream = streams(size, n, static_cast<std::size_t>(o - from));
        }
        return static_cast<std::size_t>(o - out);
    });
    return result;
}

}  // namespace

std::string decodeCP1250(std::string_view content, std::string_view prefix) {
    return detail::decodeCP1250With(decoder(), content, prefix);
}

std::string detail::decodeCP1250With(const Cp1250Decoder& decoder, std::string_view content,
                                     std::string_view prefix) {
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t size = content.size();
    if (size >= kSliced && size <= (std::string().max_size() - prefix.size()) / 3) {
        try {
            return decodeSliced(decoder, data, size, prefix);
        } catch (const std::bad_alloc&) {
            // No room for the longest output: the exact size then.
        }
    }
    return decodeWhole(decoder, data, size, prefix);
}

}  // namespace kodrena::encoding
