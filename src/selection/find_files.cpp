#include "selection/find_files.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "selection/pattern.h"

namespace kodrena::selection {
namespace {

using platform::Entry;
using platform::Kind;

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
std::vector<Entry> sortedEntries(std::optional<platform::Listing> listing, Flavour flavour) {
    if (!listing) return {};
    std::vector<Entry>& entries = listing->entries;
    std::erase_if(entries, [&](const Entry& e) { return !plainName(e.name, flavour); });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Entry& a, const Entry& b) { return a.name == b.name; }),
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
                                                                 platform::Disk& disk, Flavour flavour) {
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
            if (disk.kind(mask, false)) paths.push_back(mask);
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
        for (const std::string& dir : paths) {
            for (const Entry& entry : sortedEntries(disk.list(dir), flavour)) {
                const auto matched = pattern.match(entry.name);
                if (!matched) return malformed;
                if (!*matched) continue;
                // A link is searched through (at the next level, by list) only
                // where the link rule allows; otherwise as if unreadable.
                found.push_back(joined ? appendName(dir, entry.name, flavour) : join(dir, entry.name, flavour));
            }
        }
        paths = std::move(found);
    }

    std::vector<std::string> files;
    for (std::string& path : paths) {
        const auto kind = disk.kind(path, true);
        if (kind && *kind != Kind::directory) files.push_back(std::move(path));
    }
    return files;
}

std::vector<std::string> recursiveSearch(const std::string& mask, platform::Disk& disk, Flavour flavour) {
    const std::string root = directoryPart(mask, flavour);
    const Pattern pattern(lastElement(mask, flavour));
    const auto matches = [&](std::string_view name) {
        const auto matched = pattern.match(name);
        return matched && *matched;
    };

    std::vector<std::string> files;
    const auto rootKind = disk.kind(root, false);
    if (!rootKind) return files;
    if (*rootKind != Kind::directory) {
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
        std::vector<Entry> entries;
        std::optional<platform::FileId> id;
        std::size_t next = 0;
    };
    std::set<platform::FileId> ancestors;
    const auto enter = [&](std::vector<Frame>& stack, std::string dir) {
        auto listing = disk.list(dir);
        if (!listing) return;
        const platform::FileId id = listing->id;
        if (!ancestors.insert(id).second) return;
        std::vector<Entry> entries = sortedEntries(std::move(listing), flavour);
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
        const Entry& entry = top.entries[top.next++];
        std::string path =
            stack.size() > 1 ? appendName(top.dir, entry.name, flavour) : join(top.dir, entry.name, flavour);
        if (entry.kind == Kind::directory) {
            enter(stack, std::move(path));  // `top` is gone from here
        } else if (matches(entry.name)) {
            files.push_back(std::move(path));
        }
    }
    return files;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> findFiles(const std::string& mask, bool recursive,
                                                               platform::Disk& disk, Flavour flavour) {
    if (recursive) return recursiveSearch(mask, disk, flavour);
    return plainSearch(mask, disk, flavour);
}

}  // namespace kodrena::selection
