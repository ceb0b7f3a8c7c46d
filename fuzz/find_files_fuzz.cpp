// findFiles over the fake file system, in both modes, on a case that the
// input writes out as text, one command per line, so that a failing input
// reads as a test case:
//   W               Windows path rules (the fake splits at '\' and '/');
//                   POSIX rules without it
//   F path          a file                D path    a directory
//   L path<TAB>to   a symbolic link to `to` (which need not exist)
//   H dir           the directory cannot be opened
//   P dir<TAB>n     listing the directory fails after n entries
//   S path          status queries on the path fail
//   M mask          the mask ("*" without one; the last one counts)
// Other lines are ignored. Checked: no crash; the list holds no path twice
// and stands in ascending order element by element, which is what both
// modes promise (each directory's entries by name, a subdirectory's files
// where its name falls among its siblings); each listed path is no
// directory (following links in the plain search; as the entry itself in the
// recursive one, where a link is listed like a file) and its status can be
// read (unless a status failure was injected and the search is recursive,
// which reads kinds from the listings, or a Windows name holds ':', which
// only the fake allows); the recursive search never fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fake_file_system.h"
#include "fuzz_input.h"
#include "selection/find_files.h"

namespace {

using kodrena::selection::Flavour;
using kodrena::selection::isSeparator;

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

struct Case {
    Flavour flavour = Flavour::posix;
    std::vector<std::string> lines;
    std::string mask = "*";
};

bool isDirectory(kodrena::testing::FakeDisk& fs, const std::string& path) {
    return fs.kind(path, true) == kodrena::platform::Kind::directory;
}

// Keeps the fake small, so that each input stays fast.
constexpr std::size_t kMaxLines = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Case c;
    for (std::size_t start = 0; start < text.size() && c.lines.size() < kMaxLines;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line == "W") c.flavour = Flavour::windows;
        if (line.size() >= 2 && line[1] == ' ') c.lines.emplace_back(line);
    }

    kodrena::testing::FakeDisk fs(c.flavour == Flavour::windows ? "\\/" : "/");
    bool statusFails = false;
    for (const std::string& line : c.lines) {
        const std::string arg = line.substr(2);
        const std::size_t tab = arg.find('\t');
        const std::string first = arg.substr(0, tab);
        const std::string second = tab == std::string::npos ? std::string{} : arg.substr(tab + 1);
        // A line the fake cannot build (an empty name, a file under a file) is
        // left out: it says nothing about the search.
        try {
        switch (line[0]) {
            case 'F': fs.addFile(arg); break;
            case 'D': fs.addDir(arg); break;
            case 'L': fs.addLink(first, second); break;
            // Only a directory can be hidden or fail its listing.
            case 'H':
                if (isDirectory(fs, arg)) fs.hide(arg);
                break;
            case 'P':
                if (isDirectory(fs, first)) fs.failListingAfter(first, std::strtoul(second.c_str(), nullptr, 10) % 8);
                break;
            case 'S': fs.failStatus(arg), statusFails = true; break;
            case 'M': c.mask = arg; break;
        }
        } catch (const std::logic_error&) {
        }
    }

    for (bool recursive : {false, true}) {
        const auto found = kodrena::selection::findFiles(c.mask, recursive, fs, c.flavour);
        // KODRENA_FUZZ_VERBOSE=1 shows what a case finds.
        if (std::getenv("KODRENA_FUZZ_VERBOSE")) {
            std::fprintf(stderr, "%s search of '%s':%s\n", recursive ? "recursive" : "plain", c.mask.c_str(),
                         found ? "" : " fails");
            for (const std::string& p : found.value_or(std::vector<std::string>{}))
                std::fprintf(stderr, "  '%s'\n", p.c_str());
        }
        if (!found) {
            FUZZ_CHECK(!recursive);
            continue;
        }
        const std::vector<std::string>& paths = *found;
        for (std::size_t k = 1; k < paths.size(); ++k) {
            FUZZ_CHECK(paths[k - 1] != paths[k]);
            FUZZ_CHECK(elements(paths[k - 1], c.flavour) < elements(paths[k], c.flavour));
        }
        for (const std::string& p : paths) {
            const auto kind = fs.kind(p, !recursive);
            // Windows names cannot hold ':', and join glues a name to a
            // directory that ends in one ('x:' and 'a' give 'x:a', by the
            // rules); only the fake can list such a directory.
            const bool colonName = c.flavour == Flavour::windows &&
                                   p.find(':', kodrena::selection::volumePrefix(p, c.flavour)) != std::string::npos;
            FUZZ_CHECK(kind.has_value() || (recursive && statusFails) || colonName);
            FUZZ_CHECK(!kind || *kind != kodrena::platform::Kind::directory);
        }
    }
    return 0;
}
