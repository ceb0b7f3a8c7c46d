#pragma once
// Shared by the fuzz targets: how an input becomes several texts, and the
// check that stops a run on a broken property.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kodrena::fuzz {

// Each text ends at a NUL byte, like a C argument; the NUL after the last
// one may be left out. So "" gives no texts, "\0" one empty text, "a\0b"
// and "a\0b\0" both give "a" and "b". scripts/fuzz replays the option
// corpus through the real program by the same rule.
inline std::vector<std::string> splitAtNul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        parts.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return parts;
}

// A broken property: says which, and aborts so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, property);
    std::abort();
}

}  // namespace kodrena::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::kodrena::fuzz::fail(#condition, __FILE__, __LINE__))
