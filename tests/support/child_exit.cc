/*
 * Polls child processes with non-blocking waitpid calls through WaitUntil, so a time limit can
 * apply. StopChild builds on WaitOrKill, which builds on WaitForExit; EndProcess uses WaitGone,
 * which also copes with processes that are not children. A child that has been reaped gives its
 * status once, so each pid should go to one waiter.
 */
#include "tests/support/child_exit.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "tests/support/wait_until.h"

namespace quovel::test {

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  int st = 0;
  bool exited = false;
  WaitUntil(
      [&] {
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        exited = r == pid;
        // Any error but EINTR, such as ECHILD, ends the polling early with exited still false.
        return exited || (r < 0 && errno != EINTR);
      },
      limit, std::chrono::milliseconds(10));
  if (exited && status) *status = st;
  return exited;
}

bool WaitOrKill(pid_t pid, std::chrono::milliseconds limit, int* status) {
  int st = 0;
  bool exited = WaitForExit(pid, limit, &st);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  if (status) *status = st;
  return exited;
}

bool StopChild(pid_t pid, int sig, std::chrono::milliseconds limit, int* status) {
  ::kill(pid, sig);
  return WaitOrKill(pid, limit, status);
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  return WaitUntil(
      [pid] {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return true;
        // Signal 0 only probes for existence: EPERM means the process is still there, so ESRCH
        // alone counts as gone.
        return r < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
      },
      limit, std::chrono::milliseconds(5));
}

bool EndProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  if (WaitGone(pid, limit)) return true;
  ::kill(pid, SIGKILL);
  WaitGone(pid, std::chrono::seconds(2));
  return false;
}

}  // namespace quovel::test
