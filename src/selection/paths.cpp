#include "selection/paths.h"

#include <vector>

namespace kodrena::selection {
namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether path starts with prefix, ASCII case ignored, any separator standing
// for any other, and the prefix ending at a separator or at the end.
bool startsWithElementsFold(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (isSeparator(prefix[i], Flavour::windows)) {
            if (!isSeparator(path[i], Flavour::windows)) return false;
        } else if (upperAscii(path[i]) != upperAscii(prefix[i])) {
            return false;
        }
    }
    return path.size() == prefix.size() || isSeparator(path[prefix.size()], Flavour::windows);
}

std::size_t findSeparator(std::string_view path, std::size_t from) {
    for (std::size_t i = from; i < path.size(); ++i)
        if (isSeparator(path[i], Flavour::windows)) return i;
    return path.size();
}

// Up to (not including) the second separator from `from`: host and share.
std::size_t hostAndShareEnd(std::string_view path, std::size_t from) {
    if (from >= path.size()) return path.size();
    return findSeparator(path, findSeparator(path, from) + 1);
}

bool holdsDotDotElement(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = findSeparator(text, start);
        if (text.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::size_t windowsVolumePrefix(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') return 2;
    if (path.empty() || !isSeparator(path[0], Flavour::windows)) return 0;
    std::size_t length = 0;
    if (startsWithElementsFold(path, "\\\\.") || startsWithElementsFold(path, "\\\\?") ||
        startsWithElementsFold(path, "\\??")) {
        if (path.size() == 3) return 3;
        const std::size_t end = findSeparator(path, 4);
        length = startsWithElementsFold(path.substr(3), "\\UNC") ? hostAndShareEnd(path, end + 1) : end;
    } else if (path.size() >= 2 && isSeparator(path[1], Flavour::windows)) {
        length = hostAndShareEnd(path, 2);
    } else {
        return 0;
    }
    // A ".." inside the prefix would let text climb out of the volume.
    return holdsDotDotElement(path.substr(0, length)) ? 0 : length;
}

std::string withSeparators(std::string_view text, Flavour flavour) {
    std::string out(text);
    if (flavour == Flavour::windows)
        for (char& c : out)
            if (c == '/') c = '\\';
    return out;
}

// Index just behind the last separator that follows the volume prefix, or
// the prefix's end.
std::size_t lastElementStart(std::string_view path, std::size_t volume, Flavour flavour) {
    std::size_t i = path.size();
    while (i > volume && !isSeparator(path[i - 1], flavour)) --i;
    return i;
}

}  // namespace

std::size_t volumePrefix(std::string_view path, Flavour flavour) {
    return flavour == Flavour::windows ? windowsVolumePrefix(path) : 0;
}

bool holdsWildcards(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

std::size_t splitPoint(std::string_view path, Flavour flavour) {
    return lastElementStart(path, volumePrefix(path, flavour), flavour);
}

SplitPath split(std::string_view path, Flavour flavour) {
    const std::size_t at = splitPoint(path, flavour);
    return {std::string(path.substr(0, at)), std::string(path.substr(at))};
}

std::string clean(std::string_view path, Flavour flavour) {
    const std::size_t volume = volumePrefix(path, flavour);
    std::string out = withSeparators(path.substr(0, volume), flavour);
    const std::string_view rest = path.substr(volume);
    if (rest.empty()) {
        // A share names a directory already; 'C:' alone means drive C's current one.
        const bool share = volume > 1 && isSeparator(path[0], flavour) && isSeparator(path[1], flavour);
        return share ? out : out + ".";
    }
    const bool rooted = isSeparator(rest[0], flavour);

    std::vector<std::string_view> elements;
    std::size_t leadingDotDots = 0;  // ".." that cannot fold, kept at the start
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end], flavour)) ++end;
        const std::string_view element = rest.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (elements.size() > leadingDotDots) {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
                ++leadingDotDots;
            }
            continue;
        }
        elements.push_back(element);
    }

    const char sep = separator(flavour);
    if (rooted) out += sep;
    // 'a:b' would read as drive a; '.\a:b' keeps it a name here.
    if (flavour == Flavour::windows && volume == 0 && !rooted && !elements.empty() &&
        elements.front().find(':') != std::string_view::npos)
        out += ".\\";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += sep;
        out += elements[i];
    }
    if (!rooted && elements.empty()) out += '.';
    return withSeparators(out, flavour);
}

std::string directoryPart(std::string_view mask, Flavour flavour) {
    const std::size_t volume = volumePrefix(mask, flavour);
    const std::size_t end = lastElementStart(mask, volume, flavour);
    std::string prefix = withSeparators(mask.substr(0, volume), flavour);
    std::string dir = clean(mask.substr(volume, end - volume), flavour);
    // A share or device is itself the directory; 'C:' needs its '.'.
    if (dir == "." && volume > 2) return prefix;
    return prefix + dir;
}

std::string lastElement(std::string_view path, Flavour flavour) {
    if (path.empty()) return ".";
    while (!path.empty() && isSeparator(path.back(), flavour)) path.remove_suffix(1);
    path.remove_prefix(volumePrefix(path, flavour));
    path.remove_prefix(lastElementStart(path, 0, flavour));
    return path.empty() ? std::string(1, separator(flavour)) : std::string(path);
}

std::string join(std::string_view dir, std::string_view name, Flavour flavour) {
    if (dir.empty()) return clean(name, flavour);
    std::string path(dir);
    const char last = dir.back();
    // 'C:' + 'a' stays relative to drive C's current directory.
    if (!isSeparator(last, flavour) && !(flavour == Flavour::windows && last == ':'))
        path += separator(flavour);
    path += name;
    return clean(path, flavour);
}

}  // namespace kodrena::selection
