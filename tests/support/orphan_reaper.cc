/*
 * Makes this process the parent of orphaned descendants and polls /proc every 50 ms from a thread
 * to reap those that have ended. One mutex guards the set of owned pids, which separates children
 * whose status a caller will collect from orphans. Spawn adds a pid to it and Wait removes it;
 * Stop and Run are built on these two.
 */
#include "tests/support/orphan_reaper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/child_exit.h"
#include "tests/support/file_io.h"
#include "tests/support/process_table.h"
#include "tests/support/subreaper.h"

namespace quovel::test {

OrphanReaper::OrphanReaper(std::vector<std::string> spare) : spare_(std::move(spare)) {
  BecomeSubreaper();
  thread_ = std::thread([this] {
    while (!stop_) {
      reapOrphans(false, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

OrphanReaper::~OrphanReaper() { StopThread(); }

void OrphanReaper::StopThread() {
  stop_ = true;
  // The joinable check allows repeated calls, such as an explicit stop followed by the destructor.
  if (thread_.joinable()) thread_.join();
}

pid_t OrphanReaper::Spawn(const std::vector<std::string>& argv, const std::string& out,
                          const std::string& err, FileMode mode) {
  // Under the lock, so that the thread cannot take the child for an orphan
  // before it is known.
  absl::MutexLock lk(&mu_);
  pid_t pid = SpawnToFiles(argv, out, err, mode);
  if (pid > 0) owned_.insert(pid);
  return pid;
}

bool OrphanReaper::Wait(pid_t pid, std::chrono::milliseconds limit, int* status) {
  // Waits without the lock, so the thread and other spawns go on. The pid is forgotten only
  // afterwards, or the thread could reap it first and lose the status.
  bool exited = WaitOrKill(pid, limit, status);
  absl::MutexLock lk(&mu_);
  owned_.erase(pid);
  return exited;
}

bool OrphanReaper::Stop(pid_t pid, int sig, std::chrono::milliseconds limit, int* status) {
  ::kill(pid, sig);
  return Wait(pid, limit, status);
}

int OrphanReaper::Run(const std::vector<std::string>& argv, const std::string& log,
                      std::chrono::milliseconds limit, std::string* output) {
  pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int st = 0;
  bool done = Wait(pid, limit, &st);
  if (output) *output = ReadFile(log);
  return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void OrphanReaper::EndOrphans() {
  for (int round = 0; round < 50; ++round) {
    // Rounds 0 to 19 send SIGTERM for about 2 s, then the other 30 send SIGKILL.
    if (!reapOrphans(true, round >= 20)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool OrphanReaper::reapOrphans(bool end, bool hard) {
  const pid_t me = ::getpid();
  absl::MutexLock lk(&mu_);
  bool any = false;
  for (const ProcInfo& p : AllProcesses()) {
    if (p.ppid != me || owned_.count(p.pid)) continue;
    if (std::find(spare_.begin(), spare_.end(), p.comm) != spare_.end()) continue;
    // A zombie counts too, so EndOrphans goes another round before it reports none left.
    any = true;
    if (p.state == 'Z') {
      ::waitpid(p.pid, nullptr, WNOHANG);
    } else if (end) {
      ::kill(p.pid, hard ? SIGKILL : SIGTERM);
    }
  }
  return any;
}

}  // namespace quovel::test
