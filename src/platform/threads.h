#pragma once
// Threads that work beside the one that starts them.
#include <thread>

namespace kodrena::platform {

// How many processors there are, 0 when unknown; asked of the system once,
// as glibc reads a file of /sys for it every time (three system calls, which
// a run over a tree of small files would pay per file).
inline unsigned processors() noexcept {
    static const unsigned count = std::thread::hardware_concurrency();
    return count;
}

// Keeps a thread just started off the processor its creator runs on, where
// the process may use another. Some systems (Linux in a virtual machine
// among them, measured: 0.5 to 4.6 ms against 0.1 ms) leave a new thread
// queued behind its busy creator instead of starting it on an idle
// processor, which costs a short task most of what a second thread saves.
void placeApart(std::thread& thread) noexcept;

// A pause in a wait that spins: tells the processor so, where it has a way.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace kodrena::platform
