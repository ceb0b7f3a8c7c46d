#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

namespace kodrena::platform {

// For the life of the thread: the helpers this is for are short-lived, and
// with more than two processors the rest stay open to it.
void placeApart(std::thread& thread) noexcept {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed)) return;
    CPU_CLR(here, &allowed);
    (void)::pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
}

}  // namespace kodrena::platform
