// The judge on any content: no crash, and the same warning however the
// content is cut into parts (the first input byte gives the part length),
// whether or not it is told the content's class as the look tells it, once
// the scanner knows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/encoding.h"
#include "encoding/judge.h"
#include "fuzz_input.h"

namespace enc = kodrena::encoding;

namespace {

bool same(const enc::Verdict& a, const enc::Verdict& b) {
    return a.kind == b.kind && a.codePage == b.codePage && a.undefined == b.undefined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 61;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const enc::TextScan scan = enc::scanText(bytes);
    if (scan.encoding == enc::Encoding::UTF8BOM || scan.binary) return 0;

    enc::Judge whole;
    whole.feed(bytes);
    const enc::Verdict expected = whole.verdict(scan);

    enc::Judge cut;
    enc::Judge told;
    enc::TextScanner scanner;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::string_view part = bytes.substr(at, step);
        const bool last = at + step >= bytes.size();
        cut.feed(part);
        scanner.feed(part, last);
        if (scanner.illFormed() || last) told.know(scanner.result().encoding);
        told.feed(part);
    }
    FUZZ_CHECK(same(cut.verdict(scan), expected));
    FUZZ_CHECK(same(told.verdict(scan), expected));
    return 0;
}
