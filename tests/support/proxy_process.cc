#include "tests/support/proxy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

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
  if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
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
    std::lock_guard<std::mutex> lk(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    err_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::string ProxyProcess::err() const {
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

std::vector<std::string> ProxyProcess::WaitFor(const std::string& re,
                                               std::chrono::milliseconds limit) {
  std::regex rx(re);
  auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lk(mu_);
  size_t seen = std::string::npos;  // the length already searched
  std::smatch m;
  for (;;) {
    if (err_.size() != seen) {
      seen = err_.size();
      if (std::regex_search(err_, m, rx)) return std::vector<std::string>(m.begin(), m.end());
    }
    if (eof_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
      if (err_.size() != seen && std::regex_search(err_, m, rx)) {
        return std::vector<std::string>(m.begin(), m.end());
      }
      if (eof_ || std::chrono::steady_clock::now() >= end) return {};
    }
  }
}

int ProxyProcess::Stop(int sig) {
  ::kill(pid_, sig);
  {
    // Its standard error ends when it does.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return eof_; });
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = 0;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace quovel::test
