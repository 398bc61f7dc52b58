// Waiting for the detached mosh-server to be gone.
//
// The wait ends when a probe with signal 0 fails, with a probe every 100 ms.
// A session may stay open for weeks, and ten wake-ups a second were most of
// an idle quovel's CPU time: so once the first probe has found the process,
// the wait sleeps on a process descriptor until the process has ended, and
// only then goes on probing until the process is gone for good (reaped).
// Where the kernel gives no process descriptor, it probes all along.
#include "helper/process_exit.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/unique_fd.h"

namespace quovel::helper {
namespace {

// Blocks until `pid` has ended. Returns at once when no process descriptor
// can be had for it (no such process any more, or a kernel without
// pidfd_open); the probes then tell.
void sleepUntilExit(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by nature.
  quovel::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return;
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
#else
  (void)pid;
#endif
}

}  // namespace

void waitForProcessExit(int64_t pid) {
  if (pid <= 0) return;
  // A number beyond the process id type names no process we could probe.
  if (pid > static_cast<int64_t>(static_cast<pid_t>(~0u >> 1))) return;
  bool slept = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(100'000'000));
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return;
    if (!slept) {
      slept = true;
      sleepUntilExit(static_cast<pid_t>(pid));
    }
  }
}

}  // namespace quovel::helper
