#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>

namespace kodrena::platform {

namespace {

std::atomic<bool> caught{false};

void onInterrupt(int) { caught.store(true); }

}  // namespace

void catchInterruptions() noexcept {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // A reader that went away (`| head`) is a failed write like any other.
    ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() noexcept { return caught.load(); }

void interruptionHandled() noexcept {}

}  // namespace kodrena::platform
