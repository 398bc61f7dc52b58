// quovel-proxy (or any program) running in the background for a test, its
// standard error collected: started, watched for log lines, stopped with a
// chosen signal, and killed with SIGKILL when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quovel::testing {

class ProxyProcess {
 public:
  // Runs `program` with `args`; standard input is /dev/null and standard
  // output goes where the test's goes.
  ProxyProcess(const std::string& program, const std::vector<std::string>& args);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t pid() const { return pid_; }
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
  const std::string& err() const { return err_; }

 private:
  bool readSome(std::chrono::milliseconds limit);

  pid_t pid_ = 0;
  int fd_ = -1;
  std::string err_;
};

}  // namespace quovel::testing
