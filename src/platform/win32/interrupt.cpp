#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

namespace kodrena::platform {

namespace {

std::atomic<bool> interruption{false};
// Set once the run has finished after an interruption (manual reset).
HANDLE finished = nullptr;

// Windows gives a closing console, a log-off or a shut-down about 5 seconds
// before it ends the process; the run's own care keeps a file whole past that.
constexpr DWORD closingWait = 4500;

BOOL WINAPI onControl(DWORD event) noexcept {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // Handled: the process goes on and the run stops after this file.
            interruption.store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns: hold it until the run
            // has written its summary.
            interruption.store(true);
            if (finished != nullptr) WaitForSingleObject(finished, closingWait);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void catchInterruptions() noexcept {
    if (finished == nullptr) finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() noexcept { return interruption.load(); }

void interruptionHandled() noexcept {
    if (finished != nullptr) SetEvent(finished);
}

}  // namespace kodrena::platform
