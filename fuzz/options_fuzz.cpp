// A whole argument list, one argument per NUL-terminated text, through the
// command-line parser. Checked: the reordering is the stable split into
// dash-arguments and the rest; a parse either gives a mask that is one of the
// arguments, or ends the program with 0 (the usage text alone) or 2 (one
// message, then the usage text); the outcome (option values and mask, or
// exit code and message) is that of a plain model of the parsing steps
// written here; "%q" quoting always gives printable, well-formed UTF-8
// between double quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "fuzz_input.h"
#include "reference_utf8.h"

using kodrena::encoding::testing::referenceValidUtf8;

namespace {

bool dashArgument(const std::string& a) { return !a.empty() && a[0] == '-'; }

// What the parse comes to, by the documented steps, one argument at a time.
struct Outcome {
    bool noBom = false, noBackup = false, dryRun = false, recursive = false;
    std::optional<std::string> mask;  // when the run goes on
    int code = 0;                     // otherwise
    std::string message;              // the line before the usage text, for code 2
};

Outcome model(std::vector<std::string> list) {
    std::stable_partition(list.begin(), list.end(), dashArgument);
    Outcome o;
    std::size_t i = 0;
    while (i < list.size()) {
        const std::string s = list[i];
        if (s.size() < 2 || s[0] != '-') break;
        ++i;
        if (s == "--") break;
        std::string name = s.substr(s[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            o.code = 2, o.message = "bad flag syntax: " + s;
            return o;
        }
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        bool* flag = name == "no-bom"      ? &o.noBom
                     : name == "no-backup" ? &o.noBackup
                     : name == "dry-run"   ? &o.dryRun
                     : name == "r"         ? &o.recursive
                                           : nullptr;
        if (flag == nullptr) {
            if (name == "help" || name == "h") return o;
            o.code = 2, o.message = "flag provided but not defined: -" + name;
            return o;
        }
        bool v = true;
        if (value) {
            const std::string& t = *value;
            if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
                v = true;
            } else if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
                v = false;
            } else {
                o.code = 2,
                o.message = "invalid boolean value " + kodrena::app::quote(t) + " for -" + name + ": parse error";
                return o;
            }
        }
        *flag = v;
    }
    if (i < list.size()) o.mask = list[i];
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace app = kodrena::app;
    const std::vector<std::string> args = kodrena::fuzz::splitAtNul(data, size);
    static const std::string usage = app::usageText();

    std::vector<std::string> split = args;
    std::stable_partition(split.begin(), split.end(), dashArgument);
    FUZZ_CHECK(app::reorderArgs(args) == split);

    const auto parsed = app::parseCommandLine(args);
    const Outcome expected = model(args);
    FUZZ_CHECK(parsed.has_value() == expected.mask.has_value());
    if (parsed) {
        FUZZ_CHECK(std::find(args.begin(), args.end(), parsed->mask) != args.end());
        FUZZ_CHECK(parsed->mask == *expected.mask);
        FUZZ_CHECK(parsed->noBom == expected.noBom && parsed->noBackup == expected.noBackup &&
                   parsed->dryRun == expected.dryRun && parsed->recursive == expected.recursive);
    } else {
        FUZZ_CHECK(parsed.error().code == expected.code);
        FUZZ_CHECK(parsed.error().text == (expected.code == 2 ? expected.message + "\n" : "") + usage);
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
