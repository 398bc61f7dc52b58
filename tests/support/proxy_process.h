// quovel-proxy (or any program) as a real process in a test: started with
// posix_spawn (through prlimit(1) for a lower descriptor limit; SIGHUP at
// its default), its
// standard error collected all the time (a proxy that logs into a full pipe
// would stall) and searched, stopped with a chosen signal, and killed with
// SIGKILL when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

namespace quovel::test {

class ProxyProcess {
 public:
  // Starts `bin` with `args`, standard input from /dev/null; with `maxFds`
  // > 0 under that descriptor limit (soft and hard, set by prlimit(1)).
  ProxyProcess(const std::string& bin, const std::vector<std::string>& args, int maxFds = 0);
#ifdef QUOVEL_PROXY_BIN
  // The quovel-proxy of this build.
  explicit ProxyProcess(const std::vector<std::string>& args, int maxFds = 0)
      : ProxyProcess(QUOVEL_PROXY_BIN, args, maxFds) {}
#endif
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Reads standard error until `re` matches it; returns the match and its
  // groups (empty when it never matched).
  std::vector<std::string> WaitFor(const std::string& re,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `sig` and waits for the end; returns the exit status, or -1 when
  // a signal ended it (or it did not end within 10 s and was killed).
  int Stop(int sig);
  // Waits for the process to end by itself (SIGKILL after `limit`); the
  // exit status as Stop returns it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything it wrote on standard error so far.
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  void readAll();

  pid_t pid_ = 0;
  int fd_ = -1;
  std::thread reader_;
  mutable absl::Mutex mu_;
  std::string err_ ABSL_GUARDED_BY(mu_);
  bool eof_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::test
