// For tests whose programs detach (quovel's child, mosh-server, the tmux
// server): this process becomes the reaper of its orphaned descendants, and
// a thread reaps the ones that end, so that none lingers as a zombie (quovel
// probes the detached mosh-server with signal 0, which a zombie would still
// answer). The programs the test starts itself through the reaper are
// "owned": the thread leaves them to the test, which waits for them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn_to_files.h"

namespace quovel::test {

class OrphanReaper {
 public:
  // Children named in `spare` are left alone as well (some other code waits
  // for them, as RunProgram waits for the quovel launcher).
  explicit OrphanReaper(std::vector<std::string> spare = {});
  // Stops the thread (as StopThread).
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // Starts an owned program (as SpawnToFiles); -1 when it could not start.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& out,
              const std::string& err = "", FileMode mode = FileMode::kTruncate);
  // Waits for an owned program (WaitOrKill) and forgets it.
  bool Wait(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);
  // Sends `sig` to an owned program, then Wait.
  bool Stop(pid_t pid, int sig, std::chrono::milliseconds limit, int* status = nullptr);
  // Runs an owned program to its end (killed after `limit`) with both output
  // streams in the file `log`, which then goes to *output. Its exit status,
  // or -1 (killed, timed out, not started).
  int Run(const std::vector<std::string>& argv, const std::string& log,
          std::chrono::milliseconds limit, std::string* output);

  // Ends every orphan (SIGTERM, later SIGKILL) and reaps it, for up to 5 s.
  void EndOrphans();
  // Stops the reaping thread.
  void StopThread();

 private:
  // Reaps the orphans that have ended; with `end`, signals the live ones
  // (SIGKILL when `hard`, else SIGTERM). Whether there was any orphan.
  bool reapOrphans(bool end, bool hard);

  const std::vector<std::string> spare_;
  absl::Mutex mu_;
  std::set<pid_t> owned_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quovel::test
