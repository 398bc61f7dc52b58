#include "cmd/quovel/launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "cmd/quovel/options.h"

namespace quovel::cmd {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// One read that retries on EINTR.
ssize_t readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

Err BinaryPath(std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      int e = errno;
      return Err::Sys(e, "readlink /proc/self/exe: " + ErrnoText(e));
    }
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

  Pipe outPipe;
  if (Err e = MakePipe(&outPipe)) {
    log::Print("Could not setup StdoutPipe: " + e.Text());
    return 1;
  }
  Pipe errPipe;
  if (Err e = MakePipe(&errPipe)) {
    log::Print("Could not setup StderrPipe: " + e.Text());
    return 1;
  }

  std::vector<std::string> argv;
  argv.reserve(newArgs.size() + 1);
  argv.push_back(binaryPath);
  argv.insert(argv.end(), newArgs.begin(), newArgs.end());
  // The child gets standard input from the null device, the pipes as its
  // standard output and standard error, and nothing else.
  SpawnOptions opts;
  opts.newSession = true;
  opts.stdinFromDevNull = true;
  opts.stdoutFd = outPipe.writeEnd.get();
  opts.stderrFd = errPipe.writeEnd.get();
  pid_t pid = 0;
  int rc = Spawn(binaryPath, argv, opts, &pid);
  // Only the child holds the write ends from here on, so its closing them
  // (or its exit) ends the copies below.
  outPipe.writeEnd.reset();
  errPipe.writeEnd.reset();
  if (rc != 0) {
    log::Print("Could not start child process: fork/exec " + binaryPath + ": " + ErrnoText(rc));
    return 1;
  }
  if (childPid) *childPid = pid;

  // The stderr copier: copies until the end of the pipe or a failure,
  // ignores the outcome, then fires stderrDone.
  auto stderrDone = std::make_shared<std::promise<void>>();
  std::future<void> stderrDoneWait = stderrDone->get_future();
  std::thread([errRead = std::move(errPipe.readEnd), errFd, stderrDone]() mutable {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
      ssize_t n = readSome(errRead.get(), buf.get(), kCopyBuffer);
      if (n <= 0) break;
      if (!log::WriteAll(errFd, std::string_view(buf.get(), static_cast<size_t>(n)))) break;
    }
    errRead.reset();
    stderrDone->set_value();
  }).detach();

  UniqueFd outRead = std::move(outPipe.readEnd);
  int64_t stdoutCount = 0;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (;;) {
    ssize_t n = readSome(outRead.get(), buf.get(), kCopyBuffer);
    if (n == 0) break;
    if (n < 0) {
      int e = errno;
      outRead.reset();
      log::Print("Failed to copy stdout: read |0: " + ErrnoText(e));
      return 1;  // the copier and the child are left running
    }
    if (!log::WriteAll(outFd, std::string_view(buf.get(), static_cast<size_t>(n)))) {
      int e = errno;
      outRead.reset();
      log::Print("Failed to copy stdout: write /dev/stdout: " + ErrnoText(e));
      return 1;
    }
    stdoutCount += n;
  }
  outRead.reset();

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
