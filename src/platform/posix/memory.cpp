#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/content.h"

namespace kodrena::platform {
namespace {

constexpr std::size_t smallPage = pageBytes;
constexpr std::size_t largePage = largePageBytes;

std::size_t roundedUp(std::size_t size, std::size_t unit) noexcept { return (size + unit - 1) / unit * unit; }

// Mapped in large pages: every whole block of them is a whole number of
// large pages, and no heap block is that long. (A share of one is shorter,
// and never asked about: it goes back to its page.)
bool mapped(Pages p) noexcept { return p.size >= largePage; }

// From malloc, aligned by hand in a block a page longer, the block's start
// just before: glibc's own aligned allocation asks for more than the block
// it was given back, so past its threshold for mapping (128 KiB at first) it
// maps and unmaps every time, where malloc soon reuses the heap.
Pages fromHeap(std::size_t size) noexcept {
    const std::size_t length = roundedUp(size, smallPage);
    void* const block = std::malloc(length + smallPage);
    if (block == nullptr) return {};
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(block) + smallPage) & ~std::uintptr_t{smallPage - 1};
    reinterpret_cast<void**>(at)[-1] = block;
    return {reinterpret_cast<void*>(at), length};
}

Pages inLargePages(std::size_t size) noexcept {
    const std::size_t length = roundedUp(size, largePage);
    // One large page more than needed, so that the block can begin at a
    // boundary of one; the rest goes back at once.
    void* const got = ::mmap(nullptr, length + largePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) return {};
    char* const start = static_cast<char*>(got);
    char* const begin =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + largePage - 1) & ~std::uintptr_t{largePage - 1});
    char* const end = begin + length;
    if (begin != start) ::munmap(start, static_cast<std::size_t>(begin - start));
    if (end != start + length + largePage) ::munmap(end, static_cast<std::size_t>(start + length + largePage - end));
#ifdef MADV_HUGEPAGE
    // Only a wish: without large pages the block is as good, only dearer to touch.
    (void)::madvise(begin, length, MADV_HUGEPAGE);
#endif
    return {begin, length};
}

void release(Pages p) noexcept {
    if (mapped(p))
        (void)::munmap(p.at, p.size);
    else
        std::free(static_cast<void**>(p.at)[-1]);
}

// Buffers of up to half a large page share one, a quarter MiB at a time: the
// threads of a look (a quarter MiB each) then touch one fresh large page
// between them, not one each.
constexpr std::size_t shareUnit = largePagesFrom;
constexpr std::size_t sharedUpTo = largePage / 2;
static_assert(largePage / shareUnit <= 8, "a page's shares are the bits of a byte");

// Blocks given back, kept for the next buffers up to a few MiB: a run asks
// for the same few sizes file after file, and glibc gives memory back to
// the system as soon as a mapping or the top of the heap is freed, so each
// file would touch fresh pages again (measured, 500 files of 50 kB: 84 ms
// against 64 ms with them kept). The large pages that are shared, up to
// four, stay as well, with the shares in use marked.
class Kept {
public:
    // The smallest kept block of the right kind that holds `size` bytes; a
    // shared page none of whose shares is in use is such a block too.
    Pages take(std::size_t size, bool large) noexcept {
        const std::lock_guard lock(mutex_);
        return takeHeld(size, large);
    }

    // Shares of a large page for `size` bytes (at most sharedUpTo); none
    // when no page is free for sharing.
    Pages share(std::size_t size) noexcept {
        const std::lock_guard lock(mutex_);
        const std::size_t n = (size + shareUnit - 1) / shareUnit;
        const auto mask = static_cast<std::uint8_t>((1u << n) - 1);
        for (std::size_t i = 0; i < sharedCount_; ++i) {
            for (std::size_t at = 0; at + n <= largePage / shareUnit; ++at) {
                if ((shared_[i].used & (mask << at)) != 0) continue;
                shared_[i].used = static_cast<std::uint8_t>(shared_[i].used | mask << at);
                return {static_cast<char*>(shared_[i].block.at) + at * shareUnit, n * shareUnit};
            }
        }
        if (sharedCount_ == shared_.size()) return {};
        Pages page = takeHeld(largePage, true);
        if (page.at == nullptr) page = inLargePages(largePage);
        if (page.at == nullptr) return {};
        shared_[sharedCount_++] = {page, mask};
        return {page.at, n * shareUnit};
    }

    // False when `p` is no share of a page.
    bool unshare(Pages p) noexcept {
        const std::lock_guard lock(mutex_);
        const auto at = reinterpret_cast<std::uintptr_t>(p.at);
        for (std::size_t i = 0; i < sharedCount_; ++i) {
            const auto page = reinterpret_cast<std::uintptr_t>(shared_[i].block.at);
            if (at < page || at - page >= largePage) continue;
            const auto mask = static_cast<std::uint8_t>((1u << (p.size / shareUnit)) - 1);
            shared_[i].used = static_cast<std::uint8_t>(shared_[i].used & ~(mask << (at - page) / shareUnit));
            return true;
        }
        return false;
    }

    // False when there is no room for it.
    bool keep(Pages p) noexcept {
        const std::lock_guard lock(mutex_);
        if (count_ == blocks_.size() || p.size > maxBytes - bytes_) return false;
        blocks_[count_++] = p;
        bytes_ += p.size;
        return true;
    }

private:
    struct Shared {
        Pages block;        // shared in its first large page
        std::uint8_t used;  // a bit for each share
    };

    Pages takeHeld(std::size_t size, bool large) noexcept {
        for (std::size_t i = 0; large && i < sharedCount_; ++i) {
            if (shared_[i].used != 0 || shared_[i].block.size < size) continue;
            const Pages got = shared_[i].block;
            shared_[i] = shared_[--sharedCount_];
            return got;
        }
        std::size_t best = count_;
        for (std::size_t i = 0; i < count_; ++i) {
            const Pages& b = blocks_[i];
            if (mapped(b) == large && b.size >= size && (best == count_ || b.size < blocks_[best].size)) best = i;
        }
        if (best == count_) return {};
        const Pages got = blocks_[best];
        blocks_[best] = blocks_[--count_];
        bytes_ -= got.size;
        return got;
    }

    static constexpr std::size_t maxBytes = std::size_t{16} << 20;
    std::mutex mutex_;
    std::array<Pages, 8> blocks_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::array<Shared, 4> shared_{};
    std::size_t sharedCount_ = 0;
};

Kept& kept() noexcept {
    static Kept k;
    return k;
}

}  // namespace

Pages allocatePages(std::size_t size) noexcept {
    if (size > SIZE_MAX - 2 * largePage) return {};
    const bool large = size >= largePagesFrom;
    if (large && size <= sharedUpTo) {
        if (const Pages p = kept().share(size); p.at != nullptr) return p;
    }
    if (const Pages p = kept().take(size, large); p.at != nullptr) return p;
    return large ? inLargePages(size) : fromHeap(size);
}

void freePages(Pages pages) noexcept {
    if (pages.at == nullptr || kept().unshare(pages) || kept().keep(pages)) return;
    release(pages);
}

}  // namespace kodrena::platform
