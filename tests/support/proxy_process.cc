/*
 * Runs a program with its standard error, and standard output on request, going into a pipe that a
 * reader thread drains. The thread appends to err_, notes where and when each line ended, and
 * copies the bytes to the log file if there is one. WaitFor and WaitForLine sleep on mu_ until
 * that state grows or eof_ is set. The process state (pid_, ended_, status_) has no lock, so
 * Running, Stop and Wait must be called from one thread.
 */
#include "tests/support/proxy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <regex>
#include <sstream>

#include <absl/time/time.h>

#include "base/error.h"
#include "base/spawn.h"

namespace quovel::test {

ProxyProcess::ProxyProcess(const std::string& bin, const std::vector<std::string>& args, int maxFds)
    : ProxyProcess(bin, args, [maxFds] {
        Options o;
        o.maxFds = maxFds;
        return o;
      }()) {}

ProxyProcess::ProxyProcess(const std::string& bin, const std::vector<std::string>& args,
                           const Options& opts) {
  // No reader thread exists after a failed start, so eof_ is set here to make waits return at
  // once. WaitFor can match the reason, but WaitForLine cannot, as no line end is recorded.
  auto fail = [this](const std::string& why) {
    absl::MutexLock lk(&mu_);
    err_ = why + "\n";
    eof_ = true;
  };
  if (!opts.logFile.empty()) {
    log_ = UniqueFd(::open(opts.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log_) {
      int e = errno;
      fail("cannot write " + opts.logFile + ": " + ErrnoText(e));
      return;
    }
  }
  Pipe p;
  if (Err e = MakePipe(&p)) {
    fail(e.Text());
    return;
  }
  // The command is built from the outside in: maxFds 64, wrapper {"valgrind"} and bin "p" give
  // prlimit --nofile=64:64 valgrind p, then the arguments.
  std::vector<std::string> all;
  if (opts.maxFds > 0) {
    all = {"prlimit", "--nofile=" + std::to_string(opts.maxFds) + ":" + std::to_string(opts.maxFds)};
  }
  all.insert(all.end(), opts.wrapper.begin(), opts.wrapper.end());
  all.push_back(bin);
  all.insert(all.end(), args.begin(), args.end());
  SpawnOptions so;
  so.searchPath = true;
  so.newSession = opts.newSession;
  so.stdinFromDevNull = true;
  so.stderrFd = p.writeEnd.get();
  if (opts.collectStdout) so.stdoutFd = p.writeEnd.get();
  // SIGHUP at its default, as for a program started from a terminal (the
  // test may run under nohup).
  so.defaultSignals = {SIGHUP};
  startedAt_ = Clock::now();
  if (int rc = Spawn(all[0], all, so, &pid_)) {
    pid_ = 0;
    fail("cannot start " + all[0] + ": " + ErrnoText(rc));
    return;
  }
  // While this copy of the write end is open, the reader would never see the end of the output.
  p.writeEnd.reset();
  fd_ = p.readEnd.release();
  // Started last, since the thread uses fd_ and log_ without a lock.
  reader_ = std::thread([this] { readAll(); });
}

ProxyProcess::~ProxyProcess() {
  // The kill comes before the join, because a live child keeps the pipe open and the reader in its
  // loop. A process already reaped is not signalled, as its pid may have been reused.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void ProxyProcess::readAll() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken before the log write and the lock, so that neither delays the recorded arrival time.
    const Clock::time_point now = Clock::now();
    if (n > 0 && log_) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(log_.get(), buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
    }
    absl::MutexLock lk(&mu_);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    // Older newlines are already recorded, so the search starts at the new bytes. With "ab" held
    // and "c\nd" arriving, from is 2 and the line end is 3; "d" waits for its own newline.
    size_t from = err_.size();
    err_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = err_.find('\n', from)) != std::string::npos; from = nl + 1) {
      lineEnds_.emplace_back(nl, now);
    }
  }
}

std::string ProxyProcess::err() const {
  absl::MutexLock lk(&mu_);
  return err_;
}

size_t ProxyProcess::CountLines(const std::string& text) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Works on a copy of the output. A last line without a newline counts here, whereas WaitForLine
  // does not see it.
  std::istringstream in(lower(err()));
  const std::string want = lower(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(want) != std::string::npos;
  return n;
}

std::vector<std::string> ProxyProcess::WaitFor(const std::string& re,
                                               std::chrono::milliseconds limit) {
  std::regex rx(re);
  const absl::Time end = absl::Now() + absl::FromChrono(limit);
  absl::MutexLock lk(&mu_);
  // No real length equals npos, so the first round searches even empty output. Later rounds search
  // the whole text again, since a match may begin in the older part.
  size_t seen = std::string::npos;  // the length already searched
  std::smatch m;
  for (;;) {
    if (err_.size() != seen) {
      seen = err_.size();
      if (std::regex_search(err_, m, rx)) return std::vector<std::string>(m.begin(), m.end());
    }
    // Checked after the search, so that the last output before the end is still looked at.
    if (eof_) return {};
    // Wakes on more output, its end, or the deadline.
    auto changed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return eof_ || err_.size() != seen; };
    if (!mu_.AwaitWithDeadline(absl::Condition(&changed), end)) return {};
  }
}

std::vector<std::string> ProxyProcess::WaitForLine(const std::string& re, Clock::time_point* at,
                                                   std::chrono::milliseconds limit) {
  std::regex rx(re);
  const absl::Time end = absl::Now() + absl::FromChrono(limit);
  absl::MutexLock lk(&mu_);
  size_t next = 0;  // the lines already searched
  for (;;) {
    for (; next < lineEnds_.size(); ++next) {
      // Line ends at 3 and 8 make the second line begin at 4 with length 4, its newline left out.
      size_t begin = next == 0 ? 0 : lineEnds_[next - 1].first + 1;
      std::string line = err_.substr(begin, lineEnds_[next].first - begin);
      std::smatch m;
      if (std::regex_search(line, m, rx)) {
        if (at) *at = lineEnds_[next].second;
        return std::vector<std::string>(m.begin(), m.end());
      }
    }
    if (eof_) return {};
    auto more = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return eof_ || lineEnds_.size() > next; };
    if (!mu_.AwaitWithDeadline(absl::Condition(&more), end)) return {};
  }
}

bool ProxyProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  // The wait status can be collected once, so it is kept in status_ for a later Stop or Wait.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int ProxyProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (!ended_) ::kill(pid_, sig);
  return Wait(limit);
}

int ProxyProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + limit;
  // Begins with what Running may have reaped already; the loop is then skipped.
  int st = status_;
  bool exited = ended_;
  while (!exited) {
    exited = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (exited || Clock::now() >= end) break;
    ::usleep(10000);
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // Makes later Stop and Wait calls return -1, and keeps the destructor from signalling a reaped
  // pid.
  pid_ = 0;
  ended_ = false;
  // After a kill at the limit exited is still false, so the result is -1 whatever st holds.
  return exited && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace quovel::test
