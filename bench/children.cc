/*
 * Keeps the list of processes a benchmark has to end, in a fixed array of atomics that a signal
 * handler can read without a lock. Start spawns a process and enters it, WaitGone and Stop take it
 * off, and KillAll signals whatever is left. After KillAllOnSignals has run, an interrupt goes
 * through KillAll before the benchmark exits.
 */
#include "bench/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "tests/support/child_exit.h"

namespace bench {

namespace {

constexpr int kMaxTracked = 256;
// 0 means free, which is why pids of 0 or less are refused by Track and skipped by KillAll.
std::atomic<pid_t> tracked[kMaxTracked];

// Async-signal-safe: whether pid is gone, reaping it when it is a child.
bool gone(pid_t pid) {
  int st;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) return true;
  if (r < 0 && errno == ECHILD) return kill(pid, 0) != 0 && errno == ESRCH;
  return false;
}

void onSignal(int) {
  KillAll();
  // _exit runs no destructors or atexit handlers, which could deadlock or see half-changed state
  // inside a signal handler.
  _exit(130);
}

}  // namespace

void KillAllOnSignals() {
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGHUP, onSignal);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
  // the benchmark.
  signal(SIGPIPE, SIG_IGN);
}

pid_t Start(const std::vector<std::string>& argv, quovel::SpawnOptions opts, std::string* err) {
  if (argv.empty()) {
    if (err) *err = "nothing to start";
    return -1;
  }
  // Overrides the caller's setting; opts is a copy, so the caller's own object is unchanged.
  opts.searchPath = true;
  pid_t pid = -1;
  if (int rc = quovel::Spawn(argv[0], argv, opts, &pid)) {
    if (err) *err = argv[0] + ": " + quovel::ErrnoText(rc);
    return -1;
  }
  Track(pid);
  return pid;
}

void Track(pid_t pid) {
  if (pid <= 0) return;
  for (auto& t : tracked) {
    pid_t zero = 0;
    if (t.compare_exchange_strong(zero, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& t : tracked) {
    pid_t p = pid;
    t.compare_exchange_strong(p, 0);
  }
}

void KillAll() {
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) kill(p, SIGTERM);
  }
  for (int i = 0; i < 30; ++i) {
    bool any = false;
    for (auto& t : tracked) {
      pid_t p = t.load();
      if (p > 0 && !gone(p)) any = true;
    }
    // Slots are not cleared here, so this asks about every listed pid again each round.
    if (!any) return;
    usleep(20000);
  }
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) kill(p, SIGKILL);
  }
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) waitpid(p, nullptr, WNOHANG);
  }
}

bool WaitGone(pid_t pid, int timeoutMs) {
  // After a timeout the process may still run, so it stays listed for KillAll.
  if (!quovel::test::WaitGone(pid, std::chrono::milliseconds(timeoutMs))) return false;
  Untrack(pid);
  return true;
}

bool Stop(pid_t pid, int timeoutMs) {
  bool ended = quovel::test::EndProcess(pid, std::chrono::milliseconds(timeoutMs));
  Untrack(pid);
  return ended;
}

}  // namespace bench
