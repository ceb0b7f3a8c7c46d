// findFiles over the fake file system, on a tree, faults and a mask that the
// input describes, in both modes and both path flavours. Checked: no crash;
// the list holds no path twice and stands in ascending order element by
// element, which is what both modes promise (each directory's entries by
// name, a subdirectory's files where its name falls among its siblings);
// each listed path is no directory (following links in the plain search; as
// the entry itself in the recursive one, where a link is listed like a file)
// and its status can be read (unless a status failure was injected and the
// search is recursive, which reads kinds from the listings);
// the recursive search never fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "fuzz_input.h"
#include "selection/find_files.h"

namespace {

using kodrena::selection::Flavour;
using kodrena::selection::isSeparator;

// Names that make the interesting cases likely: case, order, wildcard and
// class characters, dots, a two-byte letter, the Windows volume colon.
const char* const kNames[] = {"a", "b", "A", "a.pas", "b.pas", "a.PAS", "c.txt", "sub", "B",
                              ".hidden", "x*", "[", "ő.txt", "a.pas.~1~", "C:", "zz"};
const char* const kMaskPieces[] = {"*", "?", "*.pas", "[ab]*", "[^a]*", "[a-z]", "[", "a*[", ".", "..",
                                   "", "sub", "*.*", "\\\\host", "C:", "/"};

std::string pickName(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(8);
}

// The elements of a listed path, for comparing the order. Cleaning puts '.\'
// in front of a first element that holds ':' (so it does not read as a
// drive); that "." is no element of the tree and is left out.
std::vector<std::string> elements(const std::string& path, Flavour f) {
    std::vector<std::string> out(1);
    for (char c : path) {
        if (isSeparator(c, f))
            out.emplace_back();
        else
            out.back() += c;
    }
    if (out.size() > 1 && out[0] == "." && out[1].find(':') != std::string::npos) out.erase(out.begin());
    return out;
}

// With KODRENA_FUZZ_VERBOSE set, each step of building the case is printed,
// so that a failing input can be read as a test case.
const bool verbose = std::getenv("KODRENA_FUZZ_VERBOSE") != nullptr;

// C++ string literal syntax, so a case can be pasted into a unit test.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\', out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X\"\"", c);
            out += hex;
        }
    }
    return out + "\"";
}

void show(const char* what, const std::string& a, const std::string& b = {}) {
    if (verbose) std::fprintf(stderr, "%s %s %s\n", what, literal(a).c_str(), b.empty() ? "" : literal(b).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Flavour flavour = in.ConsumeBool() ? Flavour::windows : Flavour::posix;
    const char sep = flavour == Flavour::windows && in.ConsumeBool() ? '\\' : '/';
    kodrena::testing::FakeFileSystem fs(flavour == Flavour::windows ? "\\/" : "/");

    // The tree: each node goes into one of the directories made so far.
    std::vector<std::string> dirs{"."}, all;
    const std::size_t nodes = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t k = 0; k < nodes && in.remaining_bytes() > 0; ++k) {
        const std::string& parent = dirs[in.ConsumeIntegralInRange<std::size_t>(0, dirs.size() - 1)];
        const std::string path = (parent == "." ? "" : parent + sep) + pickName(in);
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: case 1: case 2:
                fs.addFile(path), show("file", path);
                break;
            case 3: case 4:
                fs.addDir(path), dirs.push_back(path), show("dir", path);
                break;
            case 5: {
                const std::string target =
                    all.empty() ? "missing" : all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
                fs.addLink(path, target), show("link", path, target);
                break;
            }
            case 6: {
                const std::string& dir = dirs[in.ConsumeIntegralInRange<std::size_t>(0, dirs.size() - 1)];
                fs.hide(dir), show("hide", dir);
                break;
            }
            case 7: {
                const std::size_t after = in.ConsumeIntegralInRange<std::size_t>(0, 3);
                fs.failListingAfter(parent, after), show("failListingAfter", parent, std::to_string(after));
                break;
            }
        }
        all.push_back(path);
    }
    // The recursive search takes kinds from listings and never asks for a
    // status below its root, so with a status failure injected it may list a
    // path whose status cannot be read.
    bool statusFails = false;
    if (in.ConsumeBool() && !all.empty()) {
        statusFails = true;
        const std::string& path = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
        fs.failStatus(path), show("failStatus", path);
    }

    std::string mask;
    if (in.ConsumeBool()) {
        mask = in.ConsumeRandomLengthString(64);
    } else {
        const std::size_t levels = in.ConsumeIntegralInRange<std::size_t>(1, 4);
        for (std::size_t k = 0; k < levels; ++k) {
            if (k > 0) mask += sep;
            mask += in.ConsumeBool() ? kMaskPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMaskPieces) - 1)]
                                     : pickName(in);
        }
    }

    show(flavour == Flavour::windows ? "windows mask" : "posix mask", mask);
    for (bool recursive : {false, true}) {
        const auto found = kodrena::selection::findFiles(mask, recursive, fs, flavour);
        if (verbose)
            for (const std::string& p : found.value_or(std::vector<std::string>{"(error)"}))
                show(recursive ? "recursive found" : "plain found", p);
        if (!found) {
            FUZZ_CHECK(!recursive);
            continue;
        }
        const std::vector<std::string>& paths = *found;
        for (std::size_t k = 1; k < paths.size(); ++k) {
            FUZZ_CHECK(paths[k - 1] != paths[k]);
            FUZZ_CHECK(elements(paths[k - 1], flavour) < elements(paths[k], flavour));
        }
        for (const std::string& p : paths) {
            const auto status = recursive ? fs.linkStatus(p) : fs.status(p);
            FUZZ_CHECK(status.has_value() || (recursive && statusFails));
            FUZZ_CHECK(!status || !status->isDirectory);
        }
    }
    return 0;
}
