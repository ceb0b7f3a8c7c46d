#pragma once
// Owners and access lists: whose a link or a file is, the link rule, and
// what a new file beside another takes over from it.
#include <windows.h>

#include <vector>

namespace kodrena::platform::win32 {

using Sid = std::vector<BYTE>;

// Who owns what the handle (opened with READ_CONTROL) names; empty when unknown.
[[nodiscard]] Sid ownerOf(HANDLE h);
// Whether it is the running user, or the owner the token gives what it
// creates (the Administrators group for an elevated administrator).
[[nodiscard]] bool isOurs(const Sid& owner);

// The link rule: a link (opened itself, with READ_CONTROL) is followed only
// where its owner could have reached its target (opened through it, with
// READ_CONTROL) himself: the link is ours, or its owner owns the target too.
[[nodiscard]] bool linkAllowed(HANDLE link, HANDLE target);

// Whether a file found beside another can be believed of it: made by us or
// by the owner of `file`.
[[nodiscard]] bool madeByUsOrOwner(HANDLE sibling, HANDLE file);

// The owner, group and access list of what the handle names, to give a new
// file; empty with the error code in `err` when they cannot be read (0 where
// the file system keeps none).
[[nodiscard]] std::vector<BYTE> securityToCopy(HANDLE from, DWORD& err);
// An access list that lets the running user alone reach a file, protected
// from inheritance, to give a new file as securityToCopy's would be given.
[[nodiscard]] std::vector<BYTE> onlyUsSecurity();
// Gives `to` that access list exactly as it stands (its inherited entries
// too: the original may have been moved in from a more private place), and
// that owner and group where we may set them; 0 or the error code.
// `changed` tells whether anything had to be set.
[[nodiscard]] DWORD giveSecurity(const std::vector<BYTE>& original, HANDLE to, bool& changed);

// A backup stays an ordinary file that its user may change or remove. Where
// the read-only attribute follows the access list (Wine maps both to the
// Unix write bits), a copied list can have made it read-only; 0 or the code.
[[nodiscard]] DWORD keepWritable(HANDLE h);

}  // namespace kodrena::platform::win32
