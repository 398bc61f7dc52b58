#include "tests/support/proxy_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

extern char** environ;

namespace quovel::testing {

ProxyProcess::ProxyProcess(const std::string& program, const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  fd_ = p[0];
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ProxyProcess::WaitFor(const std::string& re,
                                               std::chrono::milliseconds limit) {
  std::regex rx(re);
  auto end = std::chrono::steady_clock::now() + limit;
  std::smatch m;
  while (!std::regex_search(err_, m, rx)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) return {};
  }
  return std::vector<std::string>(m.begin(), m.end());
}

int ProxyProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return Wait(std::chrono::seconds(10));
}

int ProxyProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + limit;
  // The output ends when the process (and every holder of the pipe) does.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) break;
  }
  // The pipe ends a moment before the process can be reaped.
  int st = 0;
  bool ended = false;
  do {
    ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (!ended) ::usleep(10000);
  } while (!ended && std::chrono::steady_clock::now() < end);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = 0;
  return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool ProxyProcess::readSome(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd pf{fd_, POLLIN, 0};
  if (::poll(&pf, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  err_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace quovel::testing
