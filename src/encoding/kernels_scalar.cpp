// The portable kernels, one byte or one sequence at a time.
#include <cstring>

#include "encoding/kernels.h"

namespace kodrena::encoding::detail {

// Each step advances by one whole sequence, so a length of 0 from utf8SequenceLength, which is
// given only the size - i bytes that remain, stops the walk as ill-formed; an empty input returns
// true.
bool validateScalar(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        const std::size_t length = utf8SequenceLength(data + i, size - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

Utf8Scan scanScalar(const unsigned char* data, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        // A NUL met before any ill-formed sequence ends the walk at once as well-formed with a NUL
        // found.
        if (data[i] == 0) return {true, true};
        const std::size_t length = utf8SequenceLength(data + i, size - i);
        // On an ill-formed sequence, the second flag still reports whether any NUL lies from here
        // to the end.
        if (length == 0) return {false, std::memchr(data + i, 0, size - i) != nullptr};
        i += length;
    }
    return {true, false};
}

BinaryScan binaryScalar(const unsigned char* data, std::size_t size) noexcept {
    std::size_t undefined = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The first binary byte ends the scan with a count of 0; otherwise every byte adds its
        // undefined flag.
        if (binaryByte(data[i])) return {true, 0};
        undefined += undefinedByte(data[i]);
    }
    return {false, undefined};
}

std::size_t decodedSizeScalar(const unsigned char* data, std::size_t size) noexcept {
    std::size_t total = 0;
    // Each byte adds the length of its table entry, so an ASCII byte adds 1.
    for (std::size_t i = 0; i < size; ++i) total += cp1250Table[data[i]].length;
    return total;
}

char* decodeScalar(const unsigned char* data, std::size_t size, char* out) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
        const Utf8Sequence& s = cp1250Table[data[i]];
        // Only s.length bytes are copied, so out needs exactly decodedSizeScalar(data, size) bytes
        // of room.
        std::memcpy(out, s.bytes.data(), s.length);
        out += s.length;
    }
    return out;
}

}  // namespace kodrena::encoding::detail
