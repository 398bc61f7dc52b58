#include "tests/support/subreaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/process_table.h"

namespace quovel::test {

namespace {

void reapExited() {
  int st = 0;
  while (::waitpid(-1, &st, WNOHANG) > 0) {
  }
}

}  // namespace

void BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
}

void KillDescendants() {
  for (int round = 0; round < 1000; ++round) {
    std::vector<ProcInfo> all = Descendants();
    if (all.empty()) break;
    for (const ProcInfo& p : all) ::kill(p.pid, SIGSTOP);  // no more spawning
    for (const ProcInfo& p : all) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reapExited();
  }
  reapExited();
}

int ReapChildren(double graceSec) {
  using Clock = std::chrono::steady_clock;
  int count = 0;
  const auto t0 = Clock::now();
  bool killed = false;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(-1, &st, WNOHANG);
    if (w > 0) {
      ++count;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return count;  // ECHILD: none left
    if (!killed && std::chrono::duration<double>(Clock::now() - t0).count() > graceSec) {
      KillDescendants();
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quovel::test
