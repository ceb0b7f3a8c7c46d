#pragma once
// Expanding the file mask into the ordered list of files to process.
#include <expected>
#include <string>
#include <vector>

#include "platform/files.h"
#include "selection/paths.h"

namespace kodrena::selection {

// The files a mask selects, never a directory, no path twice, the whole list
// read before it returns. Missing and unreadable directories are passed over.
//
// Plain search (recursive off): wildcards may stand at any level behind the
// volume prefix; each level is matched against the listings of the
// directories the level before found, case-sensitively, in byte order of the
// names. A mask without wildcards is listed exactly as given; other paths are
// cleaned joins. Fails only with MalformedPattern::text, for a malformed class
// that matching meets or a mask 10,000 levels deep.
//
// Recursive search: the mask's directory part, taken literally, and every
// directory below it, depth first with the entries of each in byte order of
// their names; the last element of the mask is matched against file names.
// Links are never entered, and one whose name matches is listed like a file.
// Every directory is reached as Disk::list reaches it: one swapped for a
// link that the link rule refuses is passed over like an unreadable one.
// Never fails; a malformed pattern matches nothing.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> findFiles(
    const std::string& mask, bool recursive, platform::Disk& disk = platform::systemDisk(),
    Flavour flavour = hostFlavour);

}  // namespace kodrena::selection
