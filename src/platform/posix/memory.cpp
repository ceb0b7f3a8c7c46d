#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "platform/content.h"

namespace kodrena::platform {
namespace {

constexpr std::size_t smallPage = 4096;
constexpr std::size_t largePage = std::size_t{2} << 20;

std::size_t inLargePages(std::size_t size) noexcept { return (size + largePage - 1) / largePage * largePage; }

}  // namespace

void* allocatePages(std::size_t size) noexcept {
    if (size < largePagesFrom) return ::operator new[](size, std::align_val_t{smallPage}, std::nothrow);
    if (size > SIZE_MAX - 2 * largePage) return nullptr;
    const std::size_t length = inLargePages(size);
    // One large page more than needed, so that the buffer can begin at a
    // boundary of one; the rest goes back at once.
    void* mapped = ::mmap(nullptr, length + largePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(mapped);
    char* const begin =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + largePage - 1) & ~std::uintptr_t{largePage - 1});
    char* const end = begin + length;
    if (begin != start) ::munmap(start, static_cast<std::size_t>(begin - start));
    if (end != start + length + largePage) ::munmap(end, static_cast<std::size_t>(start + length + largePage - end));
#ifdef MADV_HUGEPAGE
    // Only a wish: without large pages the buffer is as good, only dearer to touch.
    (void)::madvise(begin, length, MADV_HUGEPAGE);
#endif
    return begin;
}

void freePages(void* p, std::size_t size) noexcept {
    if (p == nullptr) return;
    if (size < largePagesFrom) {
        ::operator delete[](p, std::align_val_t{smallPage});
        return;
    }
    (void)::munmap(p, inLargePages(size));
}

}  // namespace kodrena::platform
