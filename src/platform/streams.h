#pragma once
// Standard output and standard error: UTF-8 text in, whatever the stream is.
#include <string_view>

namespace kodrena::platform {

enum class Stream { out, err };

// Writes the text at once; no line feed is translated and failures are ignored.
void write(Stream stream, std::string_view text) noexcept;

}  // namespace kodrena::platform
