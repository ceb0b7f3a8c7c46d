#include "platform/threads.h"

namespace kodrena::platform {

// Windows gives each new thread of a process an ideal processor of its own
// in turn, so it does not wait behind its creator: nothing to do.
void placeApart(std::thread&) noexcept {}

}  // namespace kodrena::platform
