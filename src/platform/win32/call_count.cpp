// Only in a measuring build (KODRENA_COUNT_CALLS): see call_count.h.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kodrena::platform::win32 {

namespace {

// Atomic: a large conversion makes its pieces on more than one thread.
struct Counter {
    std::atomic<const char*> name{nullptr};
    std::atomic<unsigned long long> count{0};
};

// More than the header counts; a static table, so counting allocates nothing.
Counter counters[64];

// At the end of the process, one "calls NAME COUNT" line per call made.
struct Report {
    ~Report() {
        const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        for (const Counter& c : counters) {
            const char* name = c.name.load();
            if (name == nullptr) break;
            char line[128];
            const int n = std::snprintf(line, sizeof line, "calls %s %llu\n", name, c.count.load());
            DWORD written = 0;
            if (n > 0) WriteFile(err, line, static_cast<DWORD>(n), &written, nullptr);
        }
    }
} report;

}  // namespace

void countCall(const char* name) noexcept {
    for (Counter& c : counters) {
        const char* seen = c.name.load();
        // A free slot is claimed; on losing it, `seen` is the winner's name.
        if (seen == nullptr && c.name.compare_exchange_strong(seen, name)) seen = name;
        // Literals of one name may have several addresses across files.
        if (seen == name || std::strcmp(seen, name) == 0) {
            ++c.count;
            return;
        }
    }
}

}  // namespace kodrena::platform::win32
