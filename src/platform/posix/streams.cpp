/*
 * Writes text to standard output or standard error, retrying after partial or interrupted writes.
 */
#include "platform/streams.h"

#include <cerrno>
#include <unistd.h>

namespace kodrena::platform {

void write(Stream stream, std::string_view text) noexcept {
    const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // An error or a zero-byte write drops the rest of the text without reporting it.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace kodrena::platform
