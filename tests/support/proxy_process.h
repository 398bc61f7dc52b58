// quovel-proxy as a real process in a test: started with posix_spawn
// (through prlimit(1) for a lower descriptor limit), its standard error
// collected all the time (a proxy that logs into a full pipe would stall)
// and searched, stopped by a signal or killed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quovel::test {

class ProxyProcess {
 public:
  // Starts `bin` with `args`; with `maxFds` > 0 under that descriptor limit
  // (soft and hard, set by prlimit(1)).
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
  // Sends `sig` and waits for the exit status (-1 on timeout or a signal).
  int Stop(int sig);
  // Everything it wrote on standard error so far.
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  void readAll();

  pid_t pid_ = 0;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;   // guarded by mu_
  bool eof_ = false;  // guarded by mu_
};

}  // namespace quovel::test
