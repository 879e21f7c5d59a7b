#pragma once

#include <functional>

namespace kelo {

// The one orderly way out of the service process. Every exit ends with _exit, so that the
// status stays exact while other threads run: exit() from one thread while others still use
// statics crashes in their destructors.
namespace Lifecycle {

// Blocks SIGTERM and SIGINT in the calling thread. Called on the main thread before any
// other thread exists, so that every thread inherits the mask and only the signal thread of
// install() ever takes them.
void blockExitSignals();

// Ignores SIGPIPE and starts the signal thread, on which SIGTERM and SIGINT end the process
// through cleanupAndExit(0). `removeSocketFile` is what both exit paths call; it must remove
// the socket file only while it is still the one this process bound.
void install(std::function<void()> removeSocketFile);

// Reads and discards standard input; at its end, or on a read failure, logs "stdin closed,
// exiting" and ends the process through cleanupAndExit(0). Returns never.
[[noreturn]] void watchStdin();

// The first caller runs the orderly steps and ends with `status`; a caller that finds an exit
// already under way removes the socket file and ends at once with its own status.
[[noreturn]] void cleanupAndExit(int status);

// As cleanupAndExit, for a thread that can never go back to its work (its display is gone): a
// caller that finds an exit already under way waits for that exit to end the process instead
// of cutting it short.
[[noreturn]] void cleanupAndExitOrWait(int status);

// Ends the process with `status` without the orderly steps (after the leak check in
// sanitizer builds, which would otherwise never run).
[[noreturn]] void terminate(int status);

}  // namespace Lifecycle
}  // namespace kelo
