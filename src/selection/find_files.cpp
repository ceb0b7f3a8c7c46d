#include "selection/find_files.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "selection/pattern.h"

namespace kodrena::selection {
namespace {

using output::DirEntry;

// The plain search gives up at this depth of wildcard levels.
constexpr std::size_t levelLimit = 10'000;

// A name that joins as one element. The file system never lists others, but
// "." or ".." would make a walk loop or climb, so they are dropped.
bool plainName(const std::string& name, Flavour flavour) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [&](char c) { return isSeparator(c, flavour); });
}

// A listing in byte order of the names, each name once; nothing when the
// directory could not be opened (a non-directory cannot be).
std::vector<DirEntry> sortedEntries(std::optional<std::vector<DirEntry>> listing, Flavour flavour) {
    if (!listing) return {};
    std::vector<DirEntry>& entries = *listing;
    std::erase_if(entries, [&](const DirEntry& e) { return !plainName(e.name, flavour); });
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
                  entries.end());
    return std::move(entries);
}

// join(dir, name) for a dir that join made and a plain name: such a dir is
// clean and ends in a name, so joining only adds the separator. Saves
// cleaning the whole path again for every entry of a deep tree.
std::string appendName(const std::string& dir, const std::string& name, Flavour flavour) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    path += separator(flavour);
    path += name;
    return path;
}

std::expected<std::vector<std::string>, std::string> plainSearch(const std::string& mask,
                                                                 output::FileSystem& fs, Flavour flavour) {
    const auto malformed = std::unexpected(std::string(MalformedPattern::text));

    // Go down the levels first, checking each level's pattern, so that a
    // malformed mask fails before any directory is read. Every level's
    // pattern is a prefix of the mask, so the checks are lookups and the
    // levels views; a mask may hold thousands of levels.
    const FirstPieceCheck firstPiece(mask);
    const std::size_t maskWildcard = mask.find_first_of("*?[");
    // The first wildcard at or behind a level's volume prefix; that prefix is
    // the same from level to level, so the answer is kept.
    std::size_t wildcardFrom = 0, wildcardAt = maskWildcard;
    const auto firstWildcard = [&](std::size_t from) {
        if (from != wildcardFrom) wildcardAt = mask.find_first_of("*?[", wildcardFrom = from);
        return wildcardAt;
    };

    std::vector<std::string_view> elementPatterns;  // outermost level first
    std::vector<std::string> paths;
    for (std::string_view pattern = mask;;) {
        if (elementPatterns.size() >= levelLimit) return malformed;
        if (firstPiece.malformed(pattern.size())) return malformed;
        if (maskWildcard >= pattern.size()) {  // only the mask itself: deeper levels hold wildcards
            if (fs.linkStatus(mask)) paths.push_back(mask);
            break;
        }
        const std::size_t cut = splitPoint(pattern, flavour);
        elementPatterns.push_back(pattern.substr(cut));
        const std::string_view dir = pattern.substr(0, cut);

        // The directory this level lists: the dir part without its last separator.
        if (dir.empty()) {
            paths.emplace_back(".");
            break;
        }
        const std::size_t volume = volumePrefix(dir, flavour);
        if (dir.size() == volume + 1) {  // a root: '\', 'C:\', '\\host\share\'
            paths.emplace_back(dir);
            break;
        }
        if (dir.size() == 2 && volume == 2) {  // 'C:' lists drive C's current directory
            paths.emplace_back(std::string(dir) + ".");
            break;
        }
        pattern = dir.substr(0, dir.size() - 1);
        if (firstWildcard(volumePrefix(pattern, flavour)) >= pattern.size()) {
            paths.emplace_back(pattern);
            break;
        }
    }

    // Back up the levels: each lists what the level below found.
    for (auto level = elementPatterns.rbegin(); level != elementPatterns.rend(); ++level) {
        const bool joined = level != elementPatterns.rbegin();  // paths are join results
        const Pattern pattern(*level);
        std::vector<std::string> found;
        const bool inner = level + 1 != elementPatterns.rend();  // what it finds is listed next
        for (const std::string& dir : paths) {
            for (const DirEntry& entry : sortedEntries(fs.list(dir), flavour)) {
                const auto matched = pattern.match(entry.name);
                if (!matched) return malformed;
                if (!*matched) continue;
                std::string path = joined ? appendName(dir, entry.name, flavour) : join(dir, entry.name, flavour);
                // A link searched through only where its owner could have
                // reached the directory himself; otherwise as if unreadable.
                if (inner && entry.isLink && !fs.mayFollow(path)) continue;
                found.push_back(std::move(path));
            }
        }
        paths = std::move(found);
    }

    std::vector<std::string> files;
    for (std::string& path : paths) {
        const auto status = fs.status(path);
        if (status && !status->isDirectory) files.push_back(std::move(path));
    }
    return files;
}

std::vector<std::string> recursiveSearch(const std::string& mask, output::FileSystem& fs, Flavour flavour) {
    const std::string root = directoryPart(mask, flavour);
    const Pattern pattern(lastElement(mask, flavour));
    const auto matches = [&](std::string_view name) {
        const auto matched = pattern.match(name);
        return matched && *matched;
    };

    std::vector<std::string> files;
    const auto rootStatus = fs.linkStatus(root);
    if (!rootStatus) return files;
    if (!rootStatus->isDirectory) {
        if (matches(lastElement(root, flavour))) files.push_back(root);
        return files;
    }

    // Depth first with an explicit stack: trees may be deeper than the call
    // stack allows. Kinds come from the listing; links count as files, so a
    // loop of links cannot trap the walk. A directory that is its own
    // ancestor (a link the system shows as a plain directory, as a share
    // whose server follows links does) is not entered again.
    struct Frame {
        std::string dir;
        std::vector<DirEntry> entries;
        std::optional<output::DirId> id;
        std::size_t next = 0;
    };
    std::set<output::DirId> ancestors;
    const auto enter = [&](std::vector<Frame>& stack, std::string dir) {
        const auto id = fs.directoryId(dir);
        if (id && !ancestors.insert(*id).second) return;
        std::vector<DirEntry> entries = sortedEntries(fs.list(dir), flavour);
        stack.push_back({std::move(dir), std::move(entries), id});
    };
    std::vector<Frame> stack;
    enter(stack, root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            if (top.id) ancestors.erase(*top.id);
            stack.pop_back();
            continue;
        }
        const DirEntry& entry = top.entries[top.next++];
        std::string path =
            stack.size() > 1 ? appendName(top.dir, entry.name, flavour) : join(top.dir, entry.name, flavour);
        if (entry.isDirectory) {
            enter(stack, std::move(path));  // `top` is gone from here
        } else if (matches(entry.name)) {
            files.push_back(std::move(path));
        }
    }
    return files;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> findFiles(const std::string& mask, bool recursive,
                                                               output::FileSystem& fs, Flavour flavour) {
    if (recursive) return recursiveSearch(mask, fs, flavour);
    return plainSearch(mask, fs, flavour);
}

}  // namespace kodrena::selection
