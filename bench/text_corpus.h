#pragma once
// Benchmark inputs: Pascal source text with Hungarian comments and strings,
// generated from a fixed seed, so every run measures the same bytes.
#include <cstddef>
#include <string>

namespace kodrena::bench {

struct Corpus {
    std::string utf8;    // about 5% of the bytes non-ASCII
    std::string cp1250;  // the same text in code page 1250
    std::string ascii;   // the code page text with every accented letter made plain
};

// Text of at least `size` bytes in UTF-8, cut to whole lines; the other two
// forms have the same lines.
Corpus makeCorpus(std::size_t size);

}  // namespace kodrena::bench
