#pragma once
// A sibling being made (File::createBeside): written under a temporary name
// in the held directory, and named only when whole.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/win32/walk.h"

namespace kodrena::platform::win32 {

// An empty new file beside the entry `entry` in `directory`, to be published
// as `target` (its path there) with `security` (securityToCopy's form,
// empty: as it inherits); errors name `label`.
[[nodiscard]] std::expected<std::unique_ptr<NewFile>, FileError> createNewFile(DirectoryPtr directory,
                                                                               std::wstring_view entry,
                                                                               std::wstring target, std::string label,
                                                                               std::vector<BYTE> security);

}  // namespace kodrena::platform::win32
