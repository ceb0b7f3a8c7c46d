// Only in a measuring build (KODRENA_COUNT_CALLS): see call_count.h.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace kodrena::platform::win32 {

namespace {

struct Counter {
    const char* name = nullptr;
    unsigned long long count = 0;
};

// More than the header counts; a static table, so counting allocates nothing.
Counter counters[64];

// At the end of the process, one "calls NAME COUNT" line per call made.
struct Report {
    ~Report() {
        const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        for (const Counter& c : counters) {
            if (c.name == nullptr) break;
            char line[128];
            const int n = std::snprintf(line, sizeof line, "calls %s %llu\n", c.name, c.count);
            DWORD written = 0;
            if (n > 0) WriteFile(err, line, static_cast<DWORD>(n), &written, nullptr);
        }
    }
} report;

}  // namespace

void countCall(const char* name) noexcept {
    for (Counter& c : counters) {
        // Literals of one name may have several addresses across files.
        if (c.name == nullptr) c.name = name;
        if (c.name == name || std::strcmp(c.name, name) == 0) {
            ++c.count;
            return;
        }
    }
}

}  // namespace kodrena::platform::win32
