// quovel-proxy (or any program) as a real process in a test or a benchmark:
// started through base/spawn (through prlimit(1) for a lower descriptor
// limit, under a wrapper such as valgrind if asked; SIGHUP at its
// default), its standard error collected all the time (a proxy that logs
// into a full pipe would stall), line by line with each line's arrival
// time, and searched; stopped with a chosen signal, and killed with
// SIGKILL when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "base/unique_fd.h"

namespace quovel::test {

class ProxyProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // > 0: the descriptor limit (soft and hard), set by prlimit(1) before
    // the program runs.
    int maxFds = 0;
    // The process leads a session of its own, as a service runs.
    bool newSession = false;
    // Its standard output is collected with its standard error; otherwise
    // it writes to this process's.
    bool collectStdout = false;
    // A file that gets a copy of everything collected, as it comes.
    std::string logFile;
    // A program and its arguments that run `bin` in the same process
    // (valgrind --tool=callgrind, say).
    std::vector<std::string> wrapper;
  };

  // Starts `bin` with `args`, standard input from /dev/null; with `maxFds`
  // > 0 under that descriptor limit (soft and hard, set by prlimit(1)).
  ProxyProcess(const std::string& bin, const std::vector<std::string>& args, int maxFds = 0);
  ProxyProcess(const std::string& bin, const std::vector<std::string>& args, const Options& opts);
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
  // Waits for the first line (from the start) that `re` matches; its match
  // and groups, and when the line came (empty when none did in time).
  std::vector<std::string> WaitForLine(const std::string& re, Clock::time_point* at,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether it is still running (one that has ended is reaped).
  bool Running();
  // Sends `sig` and waits up to `limit` for the end; returns the exit
  // status, or -1 when a signal ended it (or it did not end in time and was
  // killed).
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end by itself (SIGKILL after `limit`); the
  // exit status as Stop returns it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything it wrote on standard error so far (and why it did not start,
  // when it did not).
  std::string err() const;
  // Lines of err() that contain `text`, in any case.
  size_t CountLines(const std::string& text) const;
  // 0 once it has been waited for (or when it did not start).
  pid_t pid() const { return pid_; }
  // Just before the start.
  Clock::time_point startedAt() const { return startedAt_; }

 private:
  void readAll();

  pid_t pid_ = 0;
  bool ended_ = false;  // reaped by Running; status_ holds its wait status
  int status_ = 0;
  Clock::time_point startedAt_;
  int fd_ = -1;
  UniqueFd log_;
  std::thread reader_;
  mutable absl::Mutex mu_;
  std::string err_ ABSL_GUARDED_BY(mu_);
  // Where each complete line of err_ ends, and when it came.
  std::vector<std::pair<size_t, Clock::time_point>> lineEnds_ ABSL_GUARDED_BY(mu_);
  bool eof_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::test
