// Placeholder until the Win32 calls land: every operation fails.
#include "platform/files.h"

namespace kodrena::platform {

namespace {
Failure notYet(FileOp op) { return Failure{op, Cause::system, "not implemented on this system yet"}; }
}  // namespace

std::optional<bool> isDirectory(const std::string&, bool) { return std::nullopt; }
Presence presence(const std::string&) { return Presence::failed; }
std::optional<std::vector<Entry>> listDirectory(const std::string&) { return std::nullopt; }
std::expected<std::string, Failure> readFile(const std::string&) { return std::unexpected(notYet(FileOp::open)); }
std::expected<void, Failure> createFile(const std::string&, std::span<const std::string_view>, unsigned) {
    return std::unexpected(notYet(FileOp::open));
}
std::expected<void, Failure> rewriteFile(const std::string&, std::span<const std::string_view>, std::string_view,
                                         unsigned) {
    return std::unexpected(notYet(FileOp::open));
}

}  // namespace kodrena::platform
