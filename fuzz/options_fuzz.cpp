// A whole argument list, one argument per NUL-terminated text, through the
// command-line parser. Checked: the reordering is the stable split into
// dash-arguments and the rest; a parse either gives a mask that is one of the
// arguments, or ends the program with 0 (the usage text alone) or 2 (one
// message, then the usage text); "%q" quoting always gives printable,
// well-formed UTF-8 between double quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "fuzz_input.h"
#include "reference_utf8.h"

using kodrena::encoding::testing::referenceValidUtf8;

namespace {

bool dashArgument(const std::string& a) { return !a.empty() && a[0] == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace app = kodrena::app;
    const std::vector<std::string> args = kodrena::fuzz::splitAtNul(data, size);
    static const std::string usage = app::usageText();

    std::vector<std::string> split = args;
    std::stable_partition(split.begin(), split.end(), dashArgument);
    FUZZ_CHECK(app::reorderArgs(args) == split);

    const auto parsed = app::parseCommandLine(args);
    if (parsed) {
        FUZZ_CHECK(std::find(args.begin(), args.end(), parsed->mask) != args.end());
    } else {
        const app::Exit& exit = parsed.error();
        FUZZ_CHECK(exit.code == 0 || exit.code == 2);
        FUZZ_CHECK(exit.text.ends_with(usage));
        if (exit.code == 0) {
            FUZZ_CHECK(exit.text == usage);
        } else {
            // One message line in front: it never is empty.
            FUZZ_CHECK(exit.text.size() > usage.size() + 1);
            FUZZ_CHECK(exit.text[exit.text.size() - usage.size() - 1] == '\n');
        }
    }

    for (const std::string& a : args) {
        const std::string q = app::quote(a);
        FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
        FUZZ_CHECK(referenceValidUtf8(q));
        FUZZ_CHECK(std::none_of(q.begin(), q.end(), [](char c) { return c == 0x7F || (c >= 0 && c < 0x20); }));
    }
    return 0;
}
