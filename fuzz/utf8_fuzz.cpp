// validUTF8 and every UTF-8 validator this CPU can run, against the plain
// reference decoder of the unit tests. Each is tried on the whole input and
// on the input without its first byte (another alignment, other block
// boundaries); detectEncoding must follow from the mark and validUTF8, and
// the scanner that takes the content in parts, cut where the input's first
// byte says, must say what scanText says of it whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "fuzz_input.h"
#include "reference_utf8.h"

namespace enc = kodrena::encoding;

namespace {

void check(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool expected = enc::testing::referenceValidUtf8(bytes);
    FUZZ_CHECK(enc::validUTF8(bytes) == expected);
    for (const auto& validator : enc::detail::utf8Validators()) FUZZ_CHECK(validator.validate(data, size) == expected);

    const enc::Encoding detected = enc::detectEncoding(bytes);
    if (bytes.starts_with(enc::utf8BOM))
        FUZZ_CHECK(detected == enc::Encoding::UTF8BOM);
    else
        FUZZ_CHECK(detected == (expected ? enc::Encoding::UTF8 : enc::Encoding::ANSI));

    if (bytes.starts_with(enc::utf8BOM)) return;  // the mark is the scanner's caller's
    const enc::TextScan whole = enc::scanText(bytes);
    enc::TextScanner scanner;
    const std::size_t step = size > 0 ? 1 + data[0] % 7 : 1;
    for (std::size_t at = 0; at < size; at += step) scanner.feed(bytes.substr(at, step));
    scanner.feed({}, true);
    FUZZ_CHECK(scanner.result().encoding == whole.encoding && scanner.result().holdsNul == whole.holdsNul);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(data, size);
    if (size > 0) check(data + 1, size - 1);
    return 0;
}
