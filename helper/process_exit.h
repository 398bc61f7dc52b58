// Waiting for the detached mosh-server to be gone (process_exit.cc tells
// how the wait spends its time).
#pragma once

#include <cstdint>

namespace quovel::helper {

// Returns once a probe of `pid` with signal 0 fails; the first probe comes
// after 100 ms. Returns at once for a pid of 0 or less, or one beyond the
// process id type.
void waitForProcessExit(int64_t pid);

}  // namespace quovel::helper
