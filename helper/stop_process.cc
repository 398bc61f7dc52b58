// Ending a process that is not our child (stop_process.h).
//
// Through a process descriptor where the kernel has them: the signals then
// reach that very process, never another one that took its number after it
// ended. Without one, plain kill and a probe every 100 ms.
#include "helper/stop_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/unique_fd.h"

namespace quovel::helper {
namespace {

using Clock = std::chrono::steady_clock;

// The process descriptor of `pid`: -1 (errno set) when none can be had.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by nature
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool signalPidfd(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
#else
  (void)fd;
  (void)sig;
  errno = ENOSYS;
  return false;
#endif
}

// Waits until the process behind `fd` has exited or `limit` has passed;
// true when it has exited.
bool pollExit(int fd, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (r > 0) return true;
    if (r == 0 && Clock::now() >= deadline) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Without a process descriptor: probes until the process is gone or
// `limit` has passed; true when it is gone.
bool probeExit(pid_t pid, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

void stopProcess(int64_t pid64, std::chrono::nanoseconds grace) {
  if (pid64 <= 0) return;
  if (pid64 > static_cast<int64_t>(static_cast<pid_t>(~0u >> 1))) return;
  const pid_t pid = static_cast<pid_t>(pid64);

  quovel::UniqueFd fd(openPidfd(pid));
  if (!fd && errno == ESRCH) return;  // already gone
  if (fd && signalPidfd(fd.get(), SIGTERM)) {
    if (pollExit(fd.get(), grace)) return;
    signalPidfd(fd.get(), SIGKILL);
    return;
  }
  if (fd && errno == ESRCH) return;  // ended in between
  // No process descriptors here.
  if (::kill(pid, SIGTERM) != 0) return;
  if (probeExit(pid, grace)) return;
  ::kill(pid, SIGKILL);
}

}  // namespace quovel::helper
