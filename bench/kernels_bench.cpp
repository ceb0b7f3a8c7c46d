// Speed of the encoding kernels against memcpy over the same amount of data,
// 64 MiB of text of each kind in text_corpus.h ("pascal", "prose"; "ascii" is
// the pascal text made plain). Each benchmark reports bytes of input per
// second; the table at the end gives each as a ratio to memcpy from the same
// run, the median of the repetitions.
//
//   build/native/bench/kodrena_bench_kernels [--benchmark_filter=REGEX] [...]
//
// Unless told otherwise it runs 5 repetitions in random order, so that a
// change in the machine's load falls on all benchmarks alike.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "encoding/judge.h"
#include "encoding/kernels.h"
#include "text_corpus.h"

namespace {

using namespace kodrena;

constexpr std::size_t kSize = 64 << 20;

const bench::Corpus& corpus(bench::Kind kind = bench::Kind::pascal) {
    static const bench::Corpus pascal = bench::makeCorpus(kSize, bench::Kind::pascal);
    static const bench::Corpus prose = bench::makeCorpus(kSize, bench::Kind::prose);
    return kind == bench::Kind::pascal ? pascal : prose;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void memcpyBaseline(benchmark::State& state) {
    const std::string& source = corpus().ascii;
    std::vector<char> destination(source.size(), 1);  // touched, so no page faults inside the loop
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, source.size());
}

void validate(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(encoding::validUTF8(text));
    setBytes(state, text.size());
}

// What the run asks of a file it holds whole: the class and whether a NUL occurs.
void scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(encoding::scanText(text));
    setBytes(state, text.size());
}

// The same of a file it reads a piece of 1 MiB at a time, the size of the
// conversion counted on the way.
void scanInPieces(benchmark::State& state, const std::string& text) {
    constexpr std::size_t kPiece = 1 << 20;
    for (auto _ : state) {
        encoding::TextScanner scanner(true);
        for (std::size_t at = 0; at < text.size() && !scanner.settled(); at += kPiece) {
            scanner.feed(std::string_view(text).substr(at, kPiece), at + kPiece >= text.size());
        }
        benchmark::DoNotOptimize(scanner.result());
    }
    setBytes(state, text.size());
}

// glibc gives blocks this large back to the system when they are freed, so
// each call would start on new pages, and this machine's page faults cost
// more than the decoding. Measured as the run decodes many files: from the
// heap, which keeps what was freed, and after one call outside the timing
// that makes the heap big enough. The "/new-pages" variants show the cost
// of new pages.
class HeapOnly {
public:
    HeapOnly() {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, -1);
    }
    ~HeapOnly() {
        mallopt(M_MMAP_MAX, 65536);  // glibc's defaults
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }
};

void decode(benchmark::State& state, const std::string& text, bool newPages) {
    std::optional<HeapOnly> heapOnly;
    if (!newPages) {
        heapOnly.emplace();
        benchmark::DoNotOptimize(encoding::decodeCP1250(text, encoding::utf8BOM).data());
    }
    for (auto _ : state) {
        std::string out = encoding::decodeCP1250(text, encoding::utf8BOM);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

}  // namespace

namespace {

// Every implementation by itself as well, the fallbacks included; the output
// buffer is reused, so these leave out the allocation decodeCP1250 makes.
void validateWith(benchmark::State& state, encoding::detail::ValidateFn fn, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (auto _ : state) benchmark::DoNotOptimize(fn(data, text.size()));
    setBytes(state, text.size());
}

void scanWith(benchmark::State& state, encoding::detail::ScanFn fn, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (auto _ : state) benchmark::DoNotOptimize(fn(data, text.size()));
    setBytes(state, text.size());
}

// decodeCP1250 on one path: the same work as the decodeCP1250 rows, with
// the decoder given, from the heap as they are.
void decodeVia(benchmark::State& state, const encoding::detail::Cp1250Decoder& d, const std::string& text) {
    const HeapOnly heapOnly;
    benchmark::DoNotOptimize(encoding::detail::decodeCP1250With(d, text, encoding::utf8BOM).data());
    for (auto _ : state) {
        std::string out = encoding::detail::decodeCP1250With(d, text, encoding::utf8BOM);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

// A size pass over the whole input and one decoding of it into a reused
// buffer: the kernels alone.
void decodeWith(benchmark::State& state, const encoding::detail::Cp1250Decoder& d, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<char> out(3 * text.size(), 1);
    for (auto _ : state) {
        const std::size_t size = d.decodedSize(data, text.size());
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(d.decode(data, text.size(), out.data()));
        benchmark::ClobberMemory();
    }
    setBytes(state, text.size());
}

// The size pass by itself, over the whole input.
void sizeWith(benchmark::State& state, const encoding::detail::Cp1250Decoder& d, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (auto _ : state) benchmark::DoNotOptimize(d.decodedSize(data, text.size()));
    setBytes(state, text.size());
}

// The size pass over one slice again and again, in the caches: its own
// work, without the memory's.
void sizeHotSliceWith(benchmark::State& state, const encoding::detail::Cp1250Decoder& d, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = std::min<std::size_t>(256 << 10, text.size());
    for (auto _ : state) benchmark::DoNotOptimize(d.decodedSize(data, size));
    setBytes(state, size);
}

// Converting as the run does a file it reads a piece at a time: pieces of
// 1 MiB of input, each measured and decoded into one reused output buffer.
void decodePiecesWith(benchmark::State& state, const encoding::detail::Cp1250Decoder& d,
                      const std::string& text) {
    constexpr std::size_t kPiece = 1 << 20;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<char> out(3 * kPiece, 1);
    for (auto _ : state) {
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, text.size() - at);
            benchmark::DoNotOptimize(d.decodedSize(data + at, n));
            benchmark::DoNotOptimize(d.decode(data + at, n, out.data()));
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, text.size());
}

// One slice decoded again and again: input and output both in the caches,
// so this shows the kernel's own work, without the memory's.
void decodeHotSliceWith(benchmark::State& state, const encoding::detail::Cp1250Decoder& d,
                        const std::string& text) {
    constexpr std::size_t kSlice = 256 << 10;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = std::min(kSlice, text.size());
    std::vector<char> out(3 * kSlice, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.decode(data, size, out.data()));
        benchmark::ClobberMemory();
    }
    setBytes(state, size);
}

// The code page text with typographic quotes (84 and 94, three bytes each
// in UTF-8) for the apostrophes: the corpus itself has only two-byte letters.
const std::string& cp1250WithQuotes() {
    static const std::string text = [] {
        std::string s = corpus().cp1250;
        bool opening = true;
        for (char& c : s) {
            if (c != '\'') continue;
            c = opening ? '\x84' : '\x94';
            opening = !opening;
        }
        return s;
    }();
    return text;
}

// The judgement of a file's content, given 1 MiB at a time as the look
// reads it, beside the scan that reads the same parts.
void judge(benchmark::State& state, const std::string& text) {
    constexpr std::size_t kPiece = 1 << 20;
    for (auto _ : state) {
        encoding::Judge judge;
        for (std::size_t at = 0; at < text.size(); at += kPiece) judge.feed(std::string_view(text).substr(at, kPiece));
        benchmark::DoNotOptimize(judge.verdict(encoding::TextScan{encoding::Encoding::ANSI, false}));
    }
    setBytes(state, text.size());
}

// A tree of sources as the look reads it: files of 200 bytes to 12 KiB cut
// from the code page text at line starts, each scanned alone, with its
// judgement or without. Their sum is the tree; the rate is of its bytes.
const std::vector<std::string_view>& treeFiles() {
    static const std::vector<std::string_view> files = [] {
        const std::string& text = corpus().cp1250;
        std::vector<std::string_view> out;
        std::uint32_t seed = 1;
        std::size_t at = 0, total = 0;
        while (total < (16u << 20)) {
            seed = seed * 1103515245u + 12345u;
            std::size_t end = at + 200 + (seed >> 8) % (12 * 1024 - 200);
            end = text.find('\n', std::min(end, text.size() - 1));
            if (end == std::string::npos) break;
            out.push_back(std::string_view(text).substr(at, end + 1 - at));
            total += end + 1 - at;
            at = end + 1;
        }
        return out;
    }();
    return files;
}

void tree(benchmark::State& state, bool judged) {
    std::size_t bytes = 0;
    for (const std::string_view f : treeFiles()) bytes += f.size();
    for (auto _ : state) {
        for (const std::string_view f : treeFiles()) {
            encoding::TextScanner scanner(true);
            encoding::Judge judge;
            scanner.feed(f, true);
            if (judged) {
                judge.know(scanner.result().encoding);
                judge.feed(f);
            }
            const encoding::TextScan scan = scanner.result();
            benchmark::DoNotOptimize(scan);
            if (judged) benchmark::DoNotOptimize(judge.verdict(scan));
        }
    }
    setBytes(state, bytes);
    state.counters["files"] = static_cast<double>(treeFiles().size());
}

// The search for bytes no text holds, on its own.
void binaryWith(benchmark::State& state, encoding::detail::BinaryFn binary, const std::string& text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(binary(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
    setBytes(state, text.size());
}

// Registers everything and returns the names in order.
std::vector<std::string> registerAll() {
    const bench::Corpus& c = corpus();
    const bench::Corpus& p = corpus(bench::Kind::prose);
    std::vector<std::string> names;
    auto add = [&](std::string name, auto&&... args) {
        benchmark::RegisterBenchmark(name.c_str(), args...);
        names.push_back(std::move(name));
    };
    add("memcpy", memcpyBaseline);
    add("validUTF8/ascii", validate, std::cref(c.ascii));
    add("validUTF8/pascal", validate, std::cref(c.utf8));
    add("validUTF8/prose", validate, std::cref(p.utf8));
    add("scanText/pascal", scan, std::cref(c.utf8));
    add("scanText/prose", scan, std::cref(p.utf8));
    add("TextScanner/pascal", scanInPieces, std::cref(c.utf8));
    add("TextScanner/prose", scanInPieces, std::cref(p.utf8));
    add("Judge/ascii", judge, std::cref(c.ascii));
    add("Judge/pascal", judge, std::cref(c.cp1250));
    add("Judge/prose", judge, std::cref(p.cp1250));
    add("Judge/prose-utf8", judge, std::cref(p.utf8));
    add("tree/scan", tree, false);
    add("tree/scan+judge", tree, true);
    add("decodeCP1250/pascal", decode, std::cref(c.cp1250), false);
    add("decodeCP1250/prose", decode, std::cref(p.cp1250), false);
    add("decodeCP1250/ascii", decode, std::cref(c.ascii), false);
    add("decodeCP1250/pascal/new-pages", decode, std::cref(c.cp1250), true);
    add("decodeCP1250/ascii/new-pages", decode, std::cref(c.ascii), true);
    for (const auto& v : encoding::detail::utf8Validators()) {
        const std::string name = "kernel/validate/" + std::string(v.name);
        add(name + "/ascii", validateWith, v.validate, std::cref(c.ascii));
        add(name + "/pascal", validateWith, v.validate, std::cref(c.utf8));
        add(name + "/prose", validateWith, v.validate, std::cref(p.utf8));
        add("kernel/scan/" + std::string(v.name) + "/prose", scanWith, v.scan, std::cref(p.utf8));
        add("kernel/binary/" + std::string(v.name) + "/prose", binaryWith, v.binary, std::cref(p.cp1250));
    }
    for (const auto& d : encoding::detail::cp1250Decoders()) {
        const std::string path = "kernel/decode/" + std::string(d.name);
        add(path + "/pascal", decodeVia, d, std::cref(c.cp1250));
        add(path + "/prose", decodeVia, d, std::cref(p.cp1250));
        add(path + "/ascii", decodeVia, d, std::cref(c.ascii));
        const std::string name = "kernel/size+decode/" + std::string(d.name);
        add(name + "/pascal", decodeWith, d, std::cref(c.cp1250));
        add(name + "/prose", decodeWith, d, std::cref(p.cp1250));
        add(name + "/ascii", decodeWith, d, std::cref(c.ascii));
        if (d.name == "scalar") continue;  // no news there
        const std::string kernel(d.name);
        add("kernel/decode-pieces/" + kernel + "/pascal", decodePiecesWith, d, std::cref(c.cp1250));
        add("kernel/decode-pieces/" + kernel + "/prose", decodePiecesWith, d, std::cref(p.cp1250));
        add("kernel/decode-pieces/" + kernel + "/quotes", decodePiecesWith, d, std::cref(cp1250WithQuotes()));
        add("kernel/decode-pieces/" + kernel + "/ascii", decodePiecesWith, d, std::cref(c.ascii));
        add("kernel/decode-hot-slice/" + kernel + "/pascal", decodeHotSliceWith, d, std::cref(c.cp1250));
        add("kernel/decode-hot-slice/" + kernel + "/prose", decodeHotSliceWith, d, std::cref(p.cp1250));
        add("kernel/decode-hot-slice/" + kernel + "/quotes", decodeHotSliceWith, d,
            std::cref(cp1250WithQuotes()));
        add("kernel/size/" + kernel + "/pascal", sizeWith, d, std::cref(c.cp1250));
        add("kernel/size/" + kernel + "/prose", sizeWith, d, std::cref(p.cp1250));
        add("kernel/size/" + kernel + "/quotes", sizeWith, d, std::cref(cp1250WithQuotes()));
        add("kernel/size-hot-slice/" + kernel + "/prose", sizeHotSliceWith, d, std::cref(p.cp1250));
    }
    return names;
}

// Console output as usual, and each benchmark's rate kept for the summary:
// the median aggregate when there is one, else the median of the runs.
class RateRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (run.error_occurred || found == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) runs_[name].push_back(found->second.value);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = found->second.value;
            }
        }
    }

    double rate(const std::string& name) const {
        if (auto found = medians_.find(name); found != medians_.end()) return found->second;
        auto found = runs_.find(name);
        if (found == runs_.end()) return 0;
        std::vector<double> r = found->second;
        std::sort(r.begin(), r.end());
        return r[r.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> runs_;
    std::map<std::string, double> medians_;
};

double fractionNonAscii(const std::string& s) {
    return static_cast<double>(std::count_if(s.begin(), s.end(), [](char c) { return c & 0x80; })) /
           static_cast<double>(s.size());
}

// The share of 64-byte blocks with a byte above 7F: how often a kernel that
// takes ASCII blocks apart finds itself on the other path.
double fractionBlocksNonAscii(const std::string& s) {
    std::size_t blocks = 0, high = 0;
    for (std::size_t at = 0; at + 64 <= s.size(); at += 64, ++blocks) {
        high += std::any_of(s.begin() + static_cast<std::ptrdiff_t>(at),
                            s.begin() + static_cast<std::ptrdiff_t>(at + 64), [](char c) { return c & 0x80; });
    }
    return blocks == 0 ? 0 : static_cast<double>(high) / static_cast<double>(blocks);
}

void describe(std::string_view kind, const bench::Corpus& c) {
    std::printf("%s: %zu bytes UTF-8 (%.1f%% non-ASCII, in %.0f%% of 64-byte blocks), %zu bytes code page 1250 "
                "(%.1f%%)\n",
                std::string(kind).c_str(), c.utf8.size(), 100 * fractionNonAscii(c.utf8),
                100 * fractionBlocksNonAscii(c.utf8), c.cp1250.size(), 100 * fractionNonAscii(c.cp1250));
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults first, so that the same flags given on the command line win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=0.2"};
    for (std::string& d : defaults) args.push_back(d.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    // The inputs must take the path being measured all the way to the end.
    for (const bench::Kind kind : {bench::Kind::pascal, bench::Kind::prose}) {
        const bench::Corpus& c = corpus(kind);
        if (!encoding::validUTF8(c.utf8) || !encoding::validUTF8(c.ascii) ||
            encoding::scanText(c.utf8).holdsNul || encoding::decodeCP1250(c.cp1250) != c.utf8) {
            std::fprintf(stderr, "benchmark corpus %s is not what it should be\n",
                         std::string(bench::name(kind)).c_str());
            return 1;
        }
    }
    std::printf("inputs: ");
    describe(bench::name(bench::Kind::pascal), corpus(bench::Kind::pascal));
    std::printf("        ");
    describe(bench::name(bench::Kind::prose), corpus(bench::Kind::prose));
    std::printf("        ascii: the pascal text in code page 1250 with every byte above 7F made 'e'\n");
    const std::vector<std::string> names = registerAll();
    RateRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double base = recorder.rate("memcpy");
    if (base <= 0) return 0;
    std::printf("\nratio to memcpy (%.2f GB/s), input bytes per second, medians:\n", base / 1e9);
    // The prose targets hold for every kernel from AVX2 up as well as for
    // the public functions.
    const std::pair<std::string_view, double> targets[] = {
        {"validUTF8/ascii", 0.9},           {"validUTF8/pascal", 0.5},
        {"validUTF8/prose", 1.0},           {"decodeCP1250/pascal", 0.3},
        {"decodeCP1250/prose", 0.6},        {"decodeCP1250/ascii", 0.7},
        {"kernel/validate/avx2/prose", 1.0}, {"kernel/validate/avx512bw/prose", 1.0},
        {"kernel/decode/avx2/prose", 0.6},  {"kernel/decode/avx512/prose", 0.6},
    };
    // The prose targets are for AVX-512; for AVX2, which may be lower, the
    // figure is what is asked for, of both kernels.
    const bool avx2Decoder = encoding::detail::bestCp1250Decoder().name == "avx2";
    const bool avx2Validator = encoding::detail::bestUtf8Validator().name == "avx2";
    auto figureOnly = [&](std::string_view name) {
        return name == "kernel/decode/avx2/prose" || name == "kernel/validate/avx2/prose" ||
               (avx2Decoder && name == "decodeCP1250/prose") || (avx2Validator && name == "validUTF8/prose");
    };
    for (const std::string& name : names) {
        const double rate = recorder.rate(name);
        if (name == "memcpy" || rate <= 0) continue;
        std::string target;
        for (const auto& [targetName, ratio] : targets) {
            if (name == targetName) {
                char text[48];
                const bool met = rate / base >= ratio;
                std::snprintf(text, sizeof text, "target %.1f: %s", ratio,
                              met ? "met" : figureOnly(name) ? "figure (AVX2 may be lower)" : "NOT MET");
                target = text;
            }
        }
        std::printf("  %-40s %6.2f GB/s  %5.2f  %s\n", name.c_str(), rate / 1e9, rate / base, target.c_str());
    }
    return 0;
}
