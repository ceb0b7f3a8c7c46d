// Speed of the encoding kernels against memcpy over the same amount of data,
// 64 MiB of text. Each benchmark reports bytes of input per second; the table
// at the end gives each as a ratio to memcpy from the same run.
//
//   build-<you>/native/bench/kodrena_bench_kernels
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "text_corpus.h"

namespace {

using namespace kodrena;

constexpr std::size_t kSize = 64 << 20;

const bench::Corpus& corpus() {
    static const bench::Corpus c = bench::makeCorpus(kSize);
    return c;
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

// glibc gives blocks this large back to the system when they are freed, so
// each call would start on new pages, and this machine's page faults cost
// more than the decoding. Measured as the run decodes many files: from the
// heap, which keeps what was freed. The "/new-pages" variants show the cost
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
    if (!newPages) heapOnly.emplace();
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

void registerAll() {
    const bench::Corpus& c = corpus();
    benchmark::RegisterBenchmark("memcpy", memcpyBaseline);
    benchmark::RegisterBenchmark("validUTF8/ascii", validate, std::cref(c.ascii));
    benchmark::RegisterBenchmark("validUTF8/hungarian", validate, std::cref(c.utf8));
    benchmark::RegisterBenchmark("decodeCP1250/hungarian", decode, std::cref(c.cp1250), false);
    benchmark::RegisterBenchmark("decodeCP1250/ascii", decode, std::cref(c.ascii), false);
    benchmark::RegisterBenchmark("decodeCP1250/hungarian/new-pages", decode, std::cref(c.cp1250), true);
    benchmark::RegisterBenchmark("decodeCP1250/ascii/new-pages", decode, std::cref(c.ascii), true);
    for (const auto& v : encoding::detail::utf8Validators()) {
        const std::string name = "kernel/validate/" + std::string(v.name);
        benchmark::RegisterBenchmark((name + "/ascii").c_str(), validateWith, v.validate, std::cref(c.ascii));
        benchmark::RegisterBenchmark((name + "/hungarian").c_str(), validateWith, v.validate,
                                     std::cref(c.utf8));
    }
    for (const auto& d : encoding::detail::cp1250Decoders()) {
        const std::string name = "kernel/decode/" + std::string(d.name);
        benchmark::RegisterBenchmark((name + "/hungarian").c_str(), decodeWith, d, std::cref(c.cp1250));
        benchmark::RegisterBenchmark((name + "/ascii").c_str(), decodeWith, d, std::cref(c.ascii));
    }
}

// Console output as usual, and each benchmark's rate kept for the summary.
class RateRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto found = run.counters.find("bytes_per_second");
            if (found == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (!rates_.contains(name)) order_.push_back(name);
            rates_[name].push_back(found->second.value);
        }
    }

    // The median over repetitions.
    double rate(const std::string& name) const {
        auto found = rates_.find(name);
        if (found == rates_.end()) return 0;
        std::vector<double> r = found->second;
        std::sort(r.begin(), r.end());
        return r[r.size() / 2];
    }

    const std::vector<std::string>& names() const { return order_; }

private:
    std::map<std::string, std::vector<double>> rates_;
    std::vector<std::string> order_;  // as run
};

double fractionNonAscii(const std::string& s) {
    return static_cast<double>(std::count_if(s.begin(), s.end(), [](char c) { return c & 0x80; })) /
           static_cast<double>(s.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bench::Corpus& c = corpus();
    // The inputs must take the path being measured all the way to the end.
    if (!encoding::validUTF8(c.utf8) || !encoding::validUTF8(c.ascii) ||
        encoding::decodeCP1250(c.cp1250) != c.utf8) {
        std::fprintf(stderr, "benchmark corpus is not what it should be\n");
        return 1;
    }
    std::printf(
        "inputs: %zu bytes UTF-8 (%.1f%% non-ASCII), %zu bytes code page 1250 (%.1f%%), %zu bytes ASCII\n",
        c.utf8.size(), 100 * fractionNonAscii(c.utf8), c.cp1250.size(), 100 * fractionNonAscii(c.cp1250),
        c.ascii.size());
    registerAll();
    RateRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double base = recorder.rate("memcpy");
    if (base <= 0) return 0;
    std::printf("\nratio to memcpy (%.2f GB/s), input bytes per second:\n", base / 1e9);
    const char* targets[][2] = {{"validUTF8/ascii", ">= 0.9"},
                                {"validUTF8/hungarian", ">= 0.5"},
                                {"decodeCP1250/hungarian", ">= 0.3"},
                                {"decodeCP1250/ascii", ">= 0.7"}};
    for (const std::string& name : recorder.names()) {
        if (name == "memcpy") continue;
        const char* target = "";
        for (const auto& t : targets) {
            if (name == t[0]) target = t[1];
        }
        std::printf("  %-36s %6.2f GB/s  %5.2f  %s\n", name.c_str(), recorder.rate(name) / 1e9,
                    recorder.rate(name) / base, target);
    }
    return 0;
}
