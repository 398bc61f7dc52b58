// quovel-proxy as a real process in a test: started with posix_spawn, its
// standard error collected and searched, stopped by a signal or killed when
// the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quovel::test {

class ProxyProcess {
 public:
  ProxyProcess(const std::string& bin, const std::vector<std::string>& args);
#ifdef QUOVEL_PROXY_BIN
  // The quovel-proxy of this build.
  explicit ProxyProcess(const std::vector<std::string>& args)
      : ProxyProcess(QUOVEL_PROXY_BIN, args) {}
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
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  bool readSome(std::chrono::milliseconds limit);

  pid_t pid_ = 0;
  int fd_ = -1;
  std::string err_;
};

}  // namespace quovel::test
