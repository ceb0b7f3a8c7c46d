// decodeCP1250 and every decoder this CPU can run, against a decode by the
// published vendor table (tests/support/vendor_cp1250.h, data, not the product's table).
// Checked: the output equals the table decode byte for byte, is well-formed
// UTF-8 by the reference checker, is n to 3n bytes long for n input bytes
// (plus the prefix), never begins with EF BB BF, and with utf8BOM as the
// prefix is exactly the mark followed by the plain output. Each decoder's
// size agrees with what it writes, into a buffer of exactly that size so the
// address sanitizer sees any byte written past it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "encoding/cp1250.h"
#include "encoding/kernels.h"
#include "fuzz_input.h"
#include "reference_utf8.h"
#include "vendor_cp1250.h"

namespace enc = kodrena::encoding;

namespace {

std::string tableDecode(std::string_view in) {
    std::string out;
    for (unsigned char b : in) out += enc::testing::encodeUtf8(b < 0x80 ? b : enc::testing::kVendorTable[b - 0x80].codePoint);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string expected = tableDecode(in);

    const std::string out = enc::decodeCP1250(in);
    FUZZ_CHECK(out == expected);
    FUZZ_CHECK(enc::testing::referenceValidUtf8(out));
    FUZZ_CHECK(out.size() >= size && out.size() <= 3 * size);
    FUZZ_CHECK(!out.starts_with(enc::utf8BOM));

    const std::string marked = enc::decodeCP1250(in, enc::utf8BOM);
    FUZZ_CHECK(marked.size() == enc::utf8BOM.size() + out.size());
    FUZZ_CHECK(marked.starts_with(enc::utf8BOM) && marked.ends_with(out));

    for (const auto& decoder : enc::detail::cp1250Decoders()) {
        const std::size_t n = decoder.decodedSize(data, size);
        FUZZ_CHECK(n == expected.size());
        // Exactly n bytes (at least one, so the pointer is real): any write
        // past them is a heap overflow.
        const auto buffer = std::make_unique<char[]>(n == 0 ? 1 : n);
        char* end = decoder.decode(data, size, buffer.get());
        FUZZ_CHECK(end == buffer.get() + n);
        FUZZ_CHECK(std::string_view(buffer.get(), n) == expected);
    }
    return 0;
}
