// Ending the detached mosh-server when the proxy server has ended the
// session: SIGTERM, which mosh-server takes as the end of the session (it
// ends its loop, and closing the terminal hangs up the user's shell), then
// SIGKILL if it is still there after a grace period.
#pragma once

#include <chrono>
#include <cstdint>

namespace quovel::helper {

// Sends SIGTERM to `pid` and waits up to `grace` for it to end; sends
// SIGKILL when it has not. Returns at once for a pid of 0 or less, or one
// beyond the process id type. The process need not be our child: the wait
// ends when it has exited, reaped or not.
void stopProcess(int64_t pid, std::chrono::nanoseconds grace);

}  // namespace quovel::helper
