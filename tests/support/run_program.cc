/*
 * Runs a program to its end and returns its output, exit status and duration. One loop polls both
 * output pipes until they close, time runs out or too many descendants exist; a second loop then
 * reaps the child. Both measure the time limit from the same start.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/spawn.h"
#include "tests/support/process_table.h"
#include "tests/support/subreaper.h"

namespace quovel::test {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         double timeoutSec, int maxDescendants) {
  ProgramResult r;
  Pipe in, out, err;
  if (MakePipe(&in) || MakePipe(&out) || MakePipe(&err)) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.stdinFd = in.readEnd.get();
  opts.stdoutFd = out.writeEnd.get();
  opts.stderrFd = err.writeEnd.get();
  opts.defaultSignals = {SIGHUP, SIGPIPE};
  auto t0 = Clock::now();
  int rc = Spawn(path, argv, opts, &r.pid);
  // The child has its own copies. Were the write ends kept open here, the pipes would never report
  // their end.
  in.readEnd.reset();
  out.writeEnd.reset();
  err.writeEnd.reset();
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + " failed: " + ErrnoText(rc));

  pollfd fds[2] = {{out.readEnd.get(), POLLIN, 0}, {err.readEnd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  auto lastCount = t0;
  while (open > 0) {
    double left = timeoutSec - since(t0);
    if (left <= 0) {
      r.timedOut = true;
      break;
    }
    if (Clock::now() - lastCount > std::chrono::milliseconds(100)) {
      lastCount = Clock::now();
      if (static_cast<int>(Descendants().size()) > maxDescendants) {
        r.runaway = true;
        KillDescendants();
        break;
      }
    }
    // Waits at most 100 ms, so a silent child is still checked for time and descendants. The added
    // 1 avoids a zero timeout near the limit: 0.0305 s left gives 31 ms.
    int n = ::poll(fds, 2, std::min(100, static_cast<int>(left * 1000) + 1));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the other pipe keeps its index and its sink.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A child still writing after an early break now gets SIGPIPE or an error instead of blocking on
  // a full pipe.
  out.readEnd.reset();
  err.readEnd.reset();

  int st = 0;
  // Closed outputs do not mean the child has ended, so its exit is polled for separately.
  for (;;) {
    pid_t w = ::waitpid(r.pid, &st, WNOHANG);
    if (w == r.pid) break;
    if (w < 0 && errno != EINTR) break;
    if (since(t0) > timeoutSec) {
      r.timedOut = true;
      ::kill(r.pid, SIGKILL);
      ::waitpid(r.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Held open until now, so a child reading standard input found neither data nor its end.
  in.writeEnd.reset();
  r.seconds = since(t0);
  // A run cut short reports no exit status, even if the child managed to exit.
  if (!r.timedOut && !r.runaway && WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  }
  return r;
}

}  // namespace quovel::test
