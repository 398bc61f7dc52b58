#include "cmd/quovel/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "cmd/quovel/options.h"

extern char** environ;

namespace quovel::cmd {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// Moves fd to a number of at least 3 (keeping close-on-exec), so that the
// child's dup2 onto 0, 1 and 2 can never meet one of the pipe ends.
int aboveStdio(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// A close-on-exec pipe whose ends are both above the standard descriptors.
Err makePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return Err::Sys(errno, "pipe2: " + ErrnoText(errno));
  p[0] = aboveStdio(p[0]);
  p[1] = aboveStdio(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    int e = errno;
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    return Err::Sys(e, "fcntl: " + ErrnoText(e));
  }
  return {};
}

void closePipe(int p[2]) {
  ::close(p[0]);
  ::close(p[1]);
}

// One read that retries on EINTR.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Starts the child; returns the errno of the failure or 0.
int spawnChild(const std::string& binaryPath, const std::vector<std::string>& newArgs, int outW,
               int errW, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(newArgs.size() + 2);
  argv.push_back(const_cast<char*>(binaryPath.c_str()));
  for (const std::string& a : newArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, outW, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, errW, 2);
  // The child gets its three standard descriptors and nothing else.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!rc) rc = posix_spawn(pid, binaryPath.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace

Err BinaryPath(std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Err::Sys(errno, "readlink /proc/self/exe: " + ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced executable shows as "PATH (deleted)"; its path is what to run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  *out = std::move(buf);
  return {};
}

std::vector<std::string> ChildArgs(const std::vector<std::string>& args) {
  std::vector<std::string> newArgs;
  newArgs.reserve(args.size() + 1);
  newArgs.emplace_back(kChildDetachOff);
  newArgs.insert(newArgs.end(), args.begin(), args.end());
  return newArgs;
}

int RunLauncher(const std::string& binaryPath, const std::vector<std::string>& args, int outFd,
                int errFd, pid_t* childPid) {
  if (childPid) *childPid = 0;
  std::vector<std::string> newArgs = ChildArgs(args);

  int outPipe[2];
  if (Err e = makePipe(outPipe)) {
    log::Print("Could not setup StdoutPipe: " + e.Text());
    return 1;
  }
  int errPipe[2];
  if (Err e = makePipe(errPipe)) {
    closePipe(outPipe);
    log::Print("Could not setup StderrPipe: " + e.Text());
    return 1;
  }

  pid_t pid = 0;
  int rc = spawnChild(binaryPath, newArgs, outPipe[1], errPipe[1], &pid);
  // Only the child holds the write ends from here on, so its closing them
  // (or its exit) ends the copies below.
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    log::Print("Could not start child process: fork/exec " + binaryPath + ": " + ErrnoText(rc));
    return 1;
  }
  if (childPid) *childPid = pid;

  // The stderr copier: copies until the end of the pipe or a failure,
  // ignores the outcome, then fires stderrDone.
  auto stderrDone = std::make_shared<std::promise<void>>();
  std::future<void> stderrDoneWait = stderrDone->get_future();
  int errRead = errPipe[0];
  std::thread([errRead, errFd, stderrDone] {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
      ssize_t n = readSome(errRead, buf.get(), kCopyBuffer);
      if (n <= 0) break;
      if (!log::WriteAll(errFd, std::string_view(buf.get(), static_cast<size_t>(n)))) break;
    }
    ::close(errRead);
    stderrDone->set_value();
  }).detach();

  int64_t stdoutCount = 0;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    ssize_t n = readSome(outPipe[0], buf.get(), kCopyBuffer);
    if (n == 0) break;
    if (n < 0) {
      int e = errno;
      ::close(outPipe[0]);
      log::Print("Failed to copy stdout: read |0: " + ErrnoText(e));
      return 1;  // the copier and the child are left running
    }
    if (!log::WriteAll(outFd, std::string_view(buf.get(), static_cast<size_t>(n)))) {
      int e = errno;
      ::close(outPipe[0]);
      log::Print("Failed to copy stdout: write /dev/stdout: " + ErrnoText(e));
      return 1;
    }
    stdoutCount += n;
  }
  ::close(outPipe[0]);

  stderrDoneWait.wait();
  return stdoutCount == 0 ? 1 : 0;
}

void Launch(const std::vector<std::string>& args) {
  std::string binaryPath;
  if (Err e = BinaryPath(&binaryPath)) log::Fatal("Error determining binary location: " + e.Text());
  int status = RunLauncher(binaryPath, args, 1, 2);
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quovel::cmd
