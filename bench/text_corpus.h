#pragma once
// Benchmark inputs, generated from a fixed seed, so every run measures the
// same bytes. Two kinds of text:
//   pascal  Pascal source with Hungarian comments and strings, about 5% of
//           the UTF-8 bytes non-ASCII, most lines plain ASCII code;
//   prose   Hungarian prose in long paragraph lines, mixed with runs of short
//           lines (dialogue, lists, records), about 11% of the UTF-8 bytes
//           non-ASCII and nearly every 64-byte block holding some: text that
//           was not written with our kernels in mind.
#include <cstddef>
#include <string>
#include <string_view>

namespace kodrena::bench {

enum class Kind { pascal, prose };

struct Corpus {
    std::string utf8;
    std::string cp1250;  // the same text in code page 1250
    std::string ascii;   // the code page text with every byte above 7F made plain
};

// Text of at least `size` bytes in UTF-8, cut to whole lines; the other two
// forms have the same lines.
Corpus makeCorpus(std::size_t size, Kind kind);

std::string_view name(Kind kind);

}  // namespace kodrena::bench
