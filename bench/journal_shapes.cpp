// The system I/O of the two shapes a crash-safe rewrite in place can take,
// timed on Linux, so the choice between them rests on figures:
//
//   B  undo copy (what kodrena does): a whole copy of the original (the
//      backup, or one inside the record), a 4 KiB record naming the file,
//      the room reserved, the new content written over the file from its
//      start, the record cleared;
//   A  redo record: the backup (when one is due), the new content streamed
//      into a record beside the file (header last), then copied over the
//      file and its length set, then the record removed.
//
// Each with and without a backup, and each with the directory's shared
// record (written over, file after file) or a record of the file's own
// (unnamed, linked, unlinked). The read and the decoding both shapes share
// are timed too, alone, so the part each shape adds can be read off. No
// flush to the disk, like the product; the time of a syncfs right after is
// given beside it, for the writing the page cache still owes.
//
//   kodrena_bench_journal [--tmp DIR] [--runs N] [--files N] [--dirs N] [--big-mib N] [--keep]
//
// DIR must be on a real disk (not tmpfs); the inputs are made there once,
// and copied afresh (and synced) before every timed run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "text_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The product's sizes: its read and write buffer, a file held whole up to
// it, and the record's header padded to a page.
constexpr std::size_t bufferBytes = std::size_t{1} << 20;
constexpr off_t headerBytes = 4096;
constexpr const char* directoryRecord = ".~kodrena~";
constexpr const char* recordSuffix = ".~kodrena~";
constexpr const char* backupSuffix = ".~1~";

[[noreturn]] void die(const std::string& what, int err = errno) {
    std::fprintf(stderr, "kodrena_bench_journal: %s: %s\n", what.c_str(), std::strerror(err));
    std::exit(2);
}

int must(int r, const char* what) {
    if (r < 0) die(what);
    return r;
}

void writeAll(int fd, const char* p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("pwrite");
        p += w, n -= static_cast<std::size_t>(w), at += w;
    }
}

void readAll(int fd, char* p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("pread");
        p += r, n -= static_cast<std::size_t>(r), at += r;
    }
}

// The system's copy; ext4 and the like have it on one disk, so there is no
// fallback by hand (its absence would be a different measurement).
void copyRange(int in, off_t inAt, int out, off_t outAt, std::uint64_t n) {
    while (n > 0) {
        const ssize_t c = ::copy_file_range(in, &inAt, out, &outAt, n, 0);
        if (c < 0 && errno == EINTR) continue;
        if (c <= 0) die("copy_file_range");
        n -= static_cast<std::uint64_t>(c);
    }
}

// A sibling being made: unnamed until it is whole.
int newUnnamed(int dir) {
    const int fd = must(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), "open O_TMPFILE");
    ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

// Names it, by its descriptor, as the product's publish does.
void publish(int fd, int dir, const std::string& name, mode_t mode) {
    must(::fchmod(fd, mode), "fchmod");
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    must(::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW), "linkat");
    struct stat st;
    must(::fstat(fd, &st), "fstat");
}

// Takes the name away while it still leads to this very file.
void removeNamed(int fd, int dir, const std::string& name) {
    struct stat mine, there;
    must(::fstat(fd, &mine), "fstat");
    must(::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW), "fstatat");
    if (mine.st_ino == there.st_ino) must(::unlinkat(dir, name.c_str(), 0), "unlinkat");
}

// The product looks for a leftover record or backup name before each file; absent here.
void probe(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) die(name + " exists", EEXIST);
}

enum class Shape { common, undo, redo };
enum class RecordKind { directory, own };
struct Config {
    Shape shape;
    RecordKind record;
    bool backup;
    bool reserve = true;  // B's fallocate; off only to show what it costs
};

std::string_view shapeName(Shape s) {
    return s == Shape::undo ? "B undo copy" : s == Shape::redo ? "A redo record" : "read + decode only";
}

// Reused buffers: the file held whole, a part read, its decoded form.
struct Buffers {
    std::string held = std::string(bufferBytes, '\0');
    std::string in = std::string(bufferBytes, '\0');
    std::string out = std::string(3 * bufferBytes, '\0');
    std::string header = std::string(headerBytes, 'h');
    std::string idle = std::string(headerBytes, 'i');
};

// Where the original is decoded from: held in memory, or read from a file at `base`.
struct Source {
    const char* held;
    int fd;
    off_t base;
};

// The original decoded and written into `out` from `outAt`; the bytes written.
std::uint64_t writeDecoded(Buffers& b, int out, off_t outAt, const Source& s, std::uint64_t size) {
    using kodrena::encoding::decodeCP1250Into;
    if (s.held != nullptr) {
        const char* end = decodeCP1250Into({s.held, size}, b.out.data());
        const auto n = static_cast<std::size_t>(end - b.out.data());
        if (out >= 0) writeAll(out, b.out.data(), n, outAt);
        return n;
    }
    std::uint64_t at = 0;
    for (std::uint64_t from = 0; from < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, bufferBytes));
        readAll(s.fd, b.in.data(), n, s.base + static_cast<off_t>(from));
        const char* end = decodeCP1250Into({b.in.data(), n}, b.out.data());
        const auto m = static_cast<std::size_t>(end - b.out.data());
        if (out >= 0) writeAll(out, b.out.data(), m, outAt + static_cast<off_t>(at));
        at += m, from += n;
    }
    return at;
}

// One directory of an input, as the run meets it.
struct Dir {
    int fd = -1;
    int shared = -1;  // the directory's record, once made
};

int sharedRecord(Buffers& b, Dir& d) {
    if (d.shared < 0) {
        d.shared = newUnnamed(d.fd);
        writeAll(d.shared, b.idle.data(), b.idle.size(), 0);
        publish(d.shared, d.fd, directoryRecord, 0600);
    }
    return d.shared;
}

// The whole rewrite of one file, in the order the product takes its steps.
void rewriteOne(Buffers& b, const Config& c, Dir& d, const std::string& name) {
    const int fd = must(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), "open");
    struct stat st;
    must(::fstat(fd, &st), "fstat");
    ::flock(fd, LOCK_EX | LOCK_NB);
    const std::string recordName = name + recordSuffix;
    probe(d.fd, recordName);

    // The look: the whole content read once, classified and measured.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool held = size <= bufferBytes;
    kodrena::encoding::TextScanner scanner(true);
    for (std::uint64_t at = 0; at < size;) {
        char* into = held ? b.held.data() : b.in.data();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, bufferBytes));
        readAll(fd, into, n, static_cast<off_t>(at));
        scanner.feed({into, n});
        at += n;
    }
    scanner.feed({}, true);
    const std::uint64_t newSize = scanner.result().decodedSize;
    const Source original{held ? b.held.data() : nullptr, fd, 0};

    if (c.shape == Shape::common) {
        // What either shape does besides its own writing: decode, once more from the disk when not held.
        if (writeDecoded(b, -1, 0, original, size) != newSize) die("decoded size", EIO);
        ::close(fd);
        return;
    }

    const std::string backupName = name + backupSuffix;
    if (c.backup) {
        probe(d.fd, backupName);
        char acl[4096];
        must(::fstat(fd, &st), "fstat");
        ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
        const int backup = newUnnamed(d.fd);
        copyRange(fd, 0, backup, 0, size);
        publish(backup, d.fd, backupName, st.st_mode & 0777);
        ::close(backup);
    }

    const bool own = c.record == RecordKind::own;
    const int record = own ? newUnnamed(d.fd) : sharedRecord(b, d);
    int from = -1;  // the backup, reopened to decode from
    if (c.shape == Shape::undo) {
        if (!c.backup) {
            if (held)
                writeAll(record, b.held.data(), size, headerBytes);
            else
                copyRange(fd, 0, record, headerBytes, size);
        }
        writeAll(record, b.header.data(), b.header.size(), 0);
    } else {
        if (writeDecoded(b, record, headerBytes, original, size) != newSize) die("decoded size", EIO);
        writeAll(record, b.header.data(), b.header.size(), 0);
    }
    if (own) publish(record, d.fd, recordName, 0600);

    // Unchanged since the look, and opened for writing as the very file read.
    must(::fstat(fd, &st), "fstat");
    const int w = must(::openat(d.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                       "open for writing");
    must(::fstat(w, &st), "fstat");
    if (c.shape == Shape::undo) {
        if (c.reserve) must(::fallocate(w, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newSize)), "fallocate");
        Source copy = original;
        if (!held && c.backup) {
            from = must(::openat(d.fd, backupName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                        "open backup");
            must(::fstat(from, &st), "fstat");
            ::flock(from, LOCK_EX | LOCK_NB);
            copy = {nullptr, from, 0};
        } else if (!held) {
            copy = {nullptr, record, headerBytes};
        }
        if (writeDecoded(b, w, 0, copy, size) != newSize) die("decoded size", EIO);
    } else {
        copyRange(record, headerBytes, w, 0, newSize);
    }
    must(::ftruncate(w, static_cast<off_t>(newSize)), "ftruncate");
    must(::fstat(fd, &st), "fstat");
    must(::close(w), "close");
    if (from >= 0) ::close(from);

    if (own) {
        removeNamed(record, d.fd, recordName);
        ::close(record);
    } else {
        writeAll(record, b.idle.data(), b.idle.size(), 0);
    }
    ::close(fd);
}

// An input: its folder (master copy and working copy) and its files by directory.
struct Input {
    std::string label;
    std::string name;  // folder under master/ and work/
    std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
    std::uint64_t bytes = 0;
};

// One timed run over an input: milliseconds without and with a syncfs after.
std::pair<double, double> runOnce(Buffers& b, const Config& c, const Input& in, const fs::path& root) {
    const auto start = Clock::now();
    for (const auto& [dirName, files] : in.dirs) {
        Dir d;
        d.fd = must(::open((root / dirName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open directory");
        probe(d.fd, directoryRecord);
        for (const auto& f : files) rewriteOne(b, c, d, f);
        if (d.shared >= 0) {
            removeNamed(d.shared, d.fd, directoryRecord);
            ::close(d.shared);
        }
        ::close(d.fd);
    }
    const auto done = Clock::now();
    const int rootFd = must(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open");
    must(::syncfs(rootFd), "syncfs");
    ::close(rootFd);
    const auto synced = Clock::now();
    using Ms = std::chrono::duration<double, std::milli>;
    return {Ms(done - start).count(), Ms(synced - start).count()};
}

// After a run: every file is its decoded original, the backups the originals, no record left.
void verify(const Config& c, const Input& in, const fs::path& master, const fs::path& work) {
    const auto slurp = [](const fs::path& p) {
        std::string s(fs::file_size(p), '\0');
        const int fd = must(::open(p.c_str(), O_RDONLY | O_CLOEXEC), "open");
        readAll(fd, s.data(), s.size(), 0);
        ::close(fd);
        return s;
    };
    for (const auto& [dirName, files] : in.dirs) {
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(work / dirName)) ++entries;
        if (entries != files.size() * (c.backup ? 2 : 1))
            die("leftover in " + (work / dirName).string(), EEXIST);
        for (const auto& f : files) {
            const std::string original = slurp(master / dirName / f);
            if (slurp(work / dirName / f) != kodrena::encoding::decodeCP1250(original))
                die("wrong content in " + (work / dirName / f).string(), EIO);
            if (c.backup && slurp(work / dirName / (f + backupSuffix)) != original)
                die("wrong backup of " + (work / dirName / f).string(), EIO);
        }
    }
}

void writeFile(const fs::path& p, std::string_view bytes) {
    const int fd = must(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), "create");
    writeAll(fd, bytes.data(), bytes.size(), 0);
    must(::close(fd), "close");
}

// The inputs, made once under master/ from the prose corpus (about 11% of
// its UTF-8 bytes above 7F, so the file grows by about that).
std::vector<Input> makeInputs(const fs::path& master, int files, int dirs, std::uint64_t bigBytes) {
    const std::string text = kodrena::bench::makeCorpus(16u << 20, kodrena::bench::Kind::prose).cp1250;
    std::vector<Input> inputs;
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    const auto next = [&seed] { return (seed = seed * 6364136223846793005u + 1442695040888963407u) >> 33; };

    Input tree{std::to_string(files) + " x ~8 KB", "tree", {}, 0};
    const int perDir = (files + dirs - 1) / dirs;
    for (int d = 0, made = 0; d < dirs && made < files; ++d) {
        char dn[32];
        std::snprintf(dn, sizeof dn, "tree/d%03d", d);
        fs::create_directories(master / dn);
        std::vector<std::string> names;
        for (int f = 0; f < perDir && made < files; ++f, ++made) {
            char fnm[32];
            std::snprintf(fnm, sizeof fnm, "f%03d.txt", f);
            const std::size_t len = 6144 + next() % 4097;  // 6 to 10 KiB, 8 on average
            const std::size_t at = next() % (text.size() - len);
            writeFile(master / dn / fnm, std::string_view(text).substr(at, len));
            tree.bytes += len;
            names.emplace_back(fnm);
        }
        tree.dirs.emplace_back(dn, std::move(names));
    }
    inputs.push_back(std::move(tree));

    const auto one = [&](std::string label, std::string name, std::uint64_t size) {
        fs::create_directories(master / name);
        std::string bytes;
        bytes.reserve(size);
        while (bytes.size() < size)
            bytes.append(text, 0, std::min<std::uint64_t>(text.size(), size - bytes.size()));
        writeFile(master / name / "file.txt", bytes);
        inputs.push_back({std::move(label), name, {{name, {"file.txt"}}}, size});
    };
    one("1 MiB file", "1mib", std::uint64_t{1} << 20);
    one(std::to_string(bigBytes >> 20) + " MiB file", "big", bigBytes);
    return inputs;
}

void freshCopy(const fs::path& master, const fs::path& work, const Input& in) {
    fs::remove_all(work / in.name);
    fs::copy(master / in.name, work / in.name, fs::copy_options::recursive);
    ::sync();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
    double ms, synced, low, high;
};

std::string loadavg() {
    char buf[128] = {};
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The three averages only.
        std::size_t cut = 0;
        for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = s.find(' ', cut + 1);
        return s.substr(0, cut);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) try {
    std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    int runs = 7, files = 20000, dirs = 200;
    std::uint64_t bigMib = 256;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--tmp" && more)
            tmp = argv[++i];
        else if (a == "--runs" && more)
            runs = std::atoi(argv[++i]);
        else if (a == "--files" && more)
            files = std::atoi(argv[++i]);
        else if (a == "--dirs" && more)
            dirs = std::atoi(argv[++i]);
        else if (a == "--big-mib" && more)
            bigMib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--tmp DIR] [--runs N] [--files N] [--dirs N] [--big-mib N] [--keep]\n",
                         argv[0]);
            return 2;
        }
    }
    if (runs < 1 || files < 1 || dirs < 1 || bigMib < 2) die("bad argument", EINVAL);

    struct statfs sf;
    must(::statfs(tmp.c_str(), &sf), "statfs");
    if (sf.f_type == 0x01021994)
        die(tmp + " is tmpfs: the figures would be of memory, not of a disk", EINVAL);
    std::string pattern = (fs::path(tmp) / "kodrena-jshapes.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    const fs::path base = pattern, master = base / "master", work = base / "work";
    fs::create_directories(work);

    const std::string loadStart = loadavg();
    std::fprintf(stderr, "making inputs in %s\n", base.c_str());
    const std::vector<Input> inputs = makeInputs(master, files, dirs, bigMib << 20);

    std::vector<Config> configs = {{Shape::common, RecordKind::directory, false}};
    for (const bool backup : {true, false})
        for (const RecordKind r : {RecordKind::directory, RecordKind::own})
            for (const Shape s : {Shape::undo, Shape::redo}) configs.push_back({s, r, backup});
    for (const bool backup : {true, false})
        configs.push_back({Shape::undo, RecordKind::directory, backup, false});

    Buffers b;
    // figures[input][config]
    std::vector<std::vector<Figures>> figures(inputs.size(), std::vector<Figures>(configs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Input& in = inputs[i];
        std::vector<std::vector<double>> plain(configs.size()), synced(configs.size());
        // Each round takes the configurations in another order, so that a
        // change in the machine's load falls on all of them alike.
        for (int r = 0; r < runs; ++r) {
            for (std::size_t k = 0; k < configs.size(); ++k) {
                const std::size_t c = (k + static_cast<std::size_t>(r) * 3) % configs.size();
                freshCopy(master, work, in);
                const auto [ms, withSync] = runOnce(b, configs[c], in, work);
                plain[c].push_back(ms);
                synced[c].push_back(withSync);
                if (r == 0 && configs[c].shape != Shape::common) verify(configs[c], in, master, work);
            }
            std::fprintf(stderr, "%s: round %d of %d\n", in.label.c_str(), r + 1, runs);
        }
        for (std::size_t c = 0; c < configs.size(); ++c)
            figures[i][c] = {median(plain[c]), median(synced[c]),
                             *std::min_element(plain[c].begin(), plain[c].end()),
                             *std::max_element(plain[c].begin(), plain[c].end())};
        fs::remove_all(work / in.name);
    }
    const std::string loadEnd = loadavg();

    const auto find = [&](Shape s, RecordKind r, bool backup, bool reserve = true) {
        for (std::size_t c = 0; c < configs.size(); ++c)
            if (configs[c].shape == s &&
                (s == Shape::common ||
                 (configs[c].record == r && configs[c].backup == backup && configs[c].reserve == reserve)))
                return c;
        return std::size_t{0};
    };
    std::printf("median of %d runs; load average %s at the start, %s at the end\n\n", runs, loadStart.c_str(),
                loadEnd.c_str());

    // The comparison as the brief poses it (B with the directory's record, as kodrena does; A with its own),
    // then A with the directory's record too, the like-for-like pair.
    const auto table = [&](const char* title, RecordKind recB, RecordKind recA) {
        std::printf("%s\n", title);
        std::printf("| %-18s | %-6s | %-6s | %-15s | %10s | %-19s | %12s | %5s | %10s |\n", "shape", "record",
                    "backup", "input", "median ms", "min-max ms", "+syncfs ms", "A/B", "A/B +sync");
        std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(),
                    std::string(8, '-').c_str(), std::string(8, '-').c_str(), std::string(17, '-').c_str(),
                    std::string(12, '-').c_str(), std::string(21, '-').c_str(), std::string(14, '-').c_str(),
                    std::string(7, '-').c_str(), std::string(12, '-').c_str());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            for (const bool backup : {true, false}) {
                const Figures& fb = figures[i][find(Shape::undo, recB, backup)];
                const Figures& fa = figures[i][find(Shape::redo, recA, backup)];
                const auto line = [&](Shape s, RecordKind r, const Figures& f, bool ratio) {
                    char range[64], ra[16] = "", rs[16] = "";
                    std::snprintf(range, sizeof range, "%.1f-%.1f", f.low, f.high);
                    if (ratio) {
                        std::snprintf(ra, sizeof ra, "%.2f", fa.ms / fb.ms);
                        std::snprintf(rs, sizeof rs, "%.2f", fa.synced / fb.synced);
                    }
                    std::printf("| %-18s | %-6s | %-6s | %-15s | %10.1f | %-19s | %12.1f | %5s | %10s |\n",
                                std::string(shapeName(s)).c_str(), r == RecordKind::own ? "own" : "dir",
                                backup ? "yes" : "no", inputs[i].label.c_str(), f.ms, range, f.synced, ra,
                                rs);
                };
                line(Shape::undo, recB, fb, false);
                line(Shape::redo, recA, fa, true);
            }
            const Figures& fc = figures[i][find(Shape::common, RecordKind::directory, false)];
            char range[64];
            std::snprintf(range, sizeof range, "%.1f-%.1f", fc.low, fc.high);
            std::printf("| %-18s | %-6s | %-6s | %-15s | %10.1f | %-19s | %12.1f | %5s | %10s |\n",
                        "read + decode only", "-", "-", inputs[i].label.c_str(), fc.ms, range, fc.synced, "",
                        "");
        }
        std::printf("\n");
    };
    table("B with the directory's record (kodrena), A with a record of its own (as proposed):",
          RecordKind::directory, RecordKind::own);
    table("Both with the directory's record:", RecordKind::directory, RecordKind::directory);
    table("Both with a record of their own:", RecordKind::own, RecordKind::own);

    // What a record of the file's own costs over the directory's, per file of the tree.
    const Input& tree = inputs[0];
    std::printf("record of its own against the directory's, on the tree (%d files):\n", files);
    std::printf("| %-18s | %-6s | %10s | %10s | %10s | %12s |\n", "shape", "backup", "dir ms", "own ms",
                "own - dir", "us per file");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(), std::string(8, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(14, '-').c_str());
    for (const Shape s : {Shape::undo, Shape::redo})
        for (const bool backup : {true, false}) {
            const double dir = figures[0][find(s, RecordKind::directory, backup)].ms;
            const double own = figures[0][find(s, RecordKind::own, backup)].ms;
            std::printf("| %-18s | %-6s | %10.1f | %10.1f | %10.1f | %12.1f |\n",
                        std::string(shapeName(s)).c_str(), backup ? "yes" : "no", dir, own, own - dir,
                        (own - dir) * 1000.0 / static_cast<double>(files));
        }
    std::printf(
        "\nwhat the reservation (fallocate FALLOC_FL_KEEP_SIZE) costs B, with the directory's record:\n");
    std::printf("| %-15s | %-6s | %12s | %12s | %10s |\n", "input", "backup", "reserved ms", "not ms",
                "difference");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(17, '-').c_str(), std::string(8, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str(), std::string(12, '-').c_str());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        for (const bool backup : {true, false}) {
            const double with = figures[i][find(Shape::undo, RecordKind::directory, backup)].ms;
            const double without = figures[i][find(Shape::undo, RecordKind::directory, backup, false)].ms;
            std::printf("| %-15s | %-6s | %12.1f | %12.1f | %10.1f |\n", inputs[i].label.c_str(),
                        backup ? "yes" : "no", with, without, with - without);
        }
    std::printf("\n(tree: %.1f MiB in %zu directories)\n", static_cast<double>(tree.bytes) / 1048576.0,
                tree.dirs.size());

    if (keep)
        std::fprintf(stderr, "inputs kept in %s\n", base.c_str());
    else
        fs::remove_all(base);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "kodrena_bench_journal: %s\n", e.what());
    return 2;
}
