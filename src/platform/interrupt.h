#pragma once
// Interruptions by the user or the system (Ctrl+C, Ctrl+Break, a closed
// console, log-off, shut-down; SIGINT, SIGTERM, SIGHUP) do not end the
// process at once: the run finishes the file in hand, starts no other, and
// ends with its summary.
namespace kodrena::platform {

// From here on interruptions are noted instead of ending the process, and a
// closed output pipe is an ordinary failed write rather than a signal.
void catchInterruptions() noexcept;

// An interruption has come.
[[nodiscard]] bool interrupted() noexcept;

// The run has finished after an interruption and is about to exit: where the
// system holds the process only while a handler runs (a closing Windows
// console), that handler may now let it go.
void interruptionHandled() noexcept;

}  // namespace kodrena::platform
