#include <new>

#include "platform/content.h"

namespace kodrena::platform {

// Large pages need a right that an ordinary user does not hold
// (SeLockMemoryPrivilege), so every buffer comes from the heap in small
// ones; the heap keeps what was given back for the next.
Pages allocatePages(std::size_t size) noexcept {
    return {::operator new[](size, std::align_val_t{pageBytes}, std::nothrow), size};
}

void freePages(Pages pages) noexcept { ::operator delete[](pages.at, std::align_val_t{pageBytes}); }

}  // namespace kodrena::platform
