#include "tests/support/proxy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <absl/time/time.h>

extern char** environ;

namespace quovel::test {

ProxyProcess::ProxyProcess(const std::string& bin, const std::vector<std::string>& args,
                           int maxFds) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all;
  if (maxFds > 0) {
    all = {"prlimit", "--nofile=" + std::to_string(maxFds) + ":" + std::to_string(maxFds)};
  }
  all.push_back(bin);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // SIGHUP at its default, as for a program started from a terminal (the
  // test may run under nohup).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  fd_ = p[0];
  reader_ = std::thread([this] { readAll(); });
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) {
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
    absl::MutexLock lk(&mu_);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    err_.append(buf, static_cast<size_t>(n));
  }
}

std::string ProxyProcess::err() const {
  absl::MutexLock lk(&mu_);
  return err_;
}

std::vector<std::string> ProxyProcess::WaitFor(const std::string& re,
                                               std::chrono::milliseconds limit) {
  std::regex rx(re);
  const absl::Time end = absl::Now() + absl::FromChrono(limit);
  absl::MutexLock lk(&mu_);
  size_t seen = std::string::npos;  // the length already searched
  std::smatch m;
  for (;;) {
    if (err_.size() != seen) {
      seen = err_.size();
      if (std::regex_search(err_, m, rx)) return std::vector<std::string>(m.begin(), m.end());
    }
    if (eof_) return {};
    // Wakes on more output, its end, or the deadline.
    auto changed = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return eof_ || err_.size() != seen; };
    if (!mu_.AwaitWithDeadline(absl::Condition(&changed), end)) return {};
  }
}

int ProxyProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return Wait(std::chrono::seconds(10));
}

int ProxyProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  bool ended = false;
  for (;;) {
    ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (ended || std::chrono::steady_clock::now() >= end) break;
    ::usleep(10000);
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = 0;
  return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace quovel::test
