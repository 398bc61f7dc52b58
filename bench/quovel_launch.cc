/*
 * Starts the programs under test, reads their output up to the connect line and records the pids
 * they leave behind. StartStandIn and StartQuovel both run their command through
 * LaunchUntilConnect, then learn the echo responder's pid from a file named in the child's
 * environment. StartQuovel also searches the process table for the detached relay and fills
 * QuovelProcs, which StopQuovel later uses to end the session. Pids that were found go to Track
 * before a missing piece is reported as a failure.
 */
#include "bench/quovel_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/spawn.h"
#include "bench/children.h"
#include "bench/progress.h"
#include "tests/support/file_io.h"
#include "tests/support/process_table.h"

namespace bench {

using quovel::test::ReadFile;

namespace {

int launchCounter = 0;

pid_t ReadPidFile(const std::string& path, int timeoutMs) {
  int64_t end = MonoNs() + int64_t(timeoutMs) * 1000000;
  // The file is read at least once, even with a timeout of 0, and then polled every 2 ms. Text
  // without a leading number gives 0 through atol, the same as a timeout, and callers take 0 as no
  // pid.
  do {
    std::string s = ReadFile(path);
    if (!s.empty()) return pid_t(std::atol(s.c_str()));
    usleep(2000);
  } while (MonoNs() < end);
  return 0;
}

// The value after `prefix` on the first line of `text` that starts with it.
std::string LineValue(const std::string& text, const std::string& prefix) {
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

}  // namespace

LaunchOutcome LaunchUntilConnect(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int drainMs) {
  LaunchOutcome r;
  quovel::Pipe out, errPipe;
  if (quovel::MakePipe(&out) || quovel::MakePipe(&errPipe)) {
    r.err = "pipe failed";
    return r;
  }
  quovel::SpawnOptions opts;
  opts.stdinFromDevNull = true;
  opts.stdoutFd = out.writeEnd.get();
  opts.stderrFd = errPipe.writeEnd.get();
  opts.env = quovel::EnvironWith(env);
  std::string err;
  int64_t t0 = MonoNs();
  r.pid = Start(argv, opts, &err);
  // The parent's copies of the write ends must close, or read would never report end of file while
  // this process still held them.
  out.writeEnd.reset();
  errPipe.writeEnd.reset();
  if (r.pid < 0) {
    r.err = err;
    return r;
  }
  const int o0 = out.readEnd.get(), e0 = errPipe.readEnd.get();
  std::string line;
  bool outOpen = true, errOpen = true;
  int64_t deadline = t0 + 40000000000LL;  // quovel may wait out a grace period
  while ((outOpen || errOpen) && MonoNs() < deadline) {
    pollfd p[2] = {{o0, short(outOpen ? POLLIN : 0), 0}, {e0, short(errOpen ? POLLIN : 0), 0}};
    int left = int((deadline - MonoNs()) / 1000000);
    // The floor of 1 ms keeps a remainder that rounds to 0 from becoming a busy poll, and a
    // negative one from becoming an endless wait.
    if (poll(p, 2, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    if (p[0].revents) {
      ssize_t n = read(o0, buf, sizeof buf);
      if (n <= 0) outOpen = false;
      else {
        // A read can end in the middle of a line, so `line` carries over between reads; the prefix
        // is tested only once the newline arrives.
        for (ssize_t i = 0; i < n; ++i) {
          r.out.push_back(buf[i]);
          if (buf[i] == '\n') {
            if (!r.connected && line.rfind("MOSH CONNECT ", 0) == 0) {
              r.connected = true;
              r.connectMs = double(MonoNs() - t0) / 1e6;
              // min lets the drain time only shorten the wait: a connect after 200 ms with drainMs
              // 5000 ends the loop by about 5.2 s instead of 40 s.
              deadline = std::min(deadline, MonoNs() + int64_t(drainMs) * 1000000);
            }
            line.clear();
          } else {
            line.push_back(buf[i]);
          }
        }
      }
    }
    if (p[1].revents) {
      ssize_t n = read(e0, buf, sizeof buf);
      if (n <= 0) errOpen = false;
      else r.err.append(buf, size_t(n));
    }
  }
  return r;
}

std::vector<std::string> BenchEnv(const LaunchSetup& setup, const std::string& pidfile) {
  return {"PATH=" + setup.path, "QUOVEL_BENCH_PIDFILE=" + pidfile, "QUOVEL_BENCH_OWNER=" + std::to_string(getpid())};
}

double StartStandIn(const LaunchSetup& setup, int port, pid_t* echo, std::string* error) {
  std::string pidfile = setup.out + "/standin-" + std::to_string(++launchCounter) + ".pid";
  // A file left from an earlier run would otherwise be read as this run's pid.
  unlink(pidfile.c_str());
  LaunchOutcome l = LaunchUntilConnect(
      {setup.fakebin + "/mosh-server", "new", "-c", "256", "-p", std::to_string(port), "-l", "LANG=C.UTF-8"},
      BenchEnv(setup, pidfile), 5000);
  WaitGone(l.pid, 5000);
  *echo = ReadPidFile(pidfile, 1000);
  unlink(pidfile.c_str());
  if (*echo) Track(*echo);
  if (!l.connected || !*echo) {
    *error = "stand-in mosh-server did not start: " + l.err;
    return NAN;
  }
  return l.connectMs;
}

bool StartQuovel(const LaunchSetup& setup, const std::string& target, QuovelProcs* q, std::string* error) {
  std::string pidfile = setup.out + "/quovel-" + std::to_string(++launchCounter) + ".pid";
  unlink(pidfile.c_str());
  std::vector<std::string> argv;
  if (!setup.foregroundPrefix.empty()) {
    // Profiling: quovel in the foreground under a wrapper (valgrind runs the
    // program in its own process, so the measured pid is the started one).
    std::stringstream ss(setup.foregroundPrefix);
    // Splits on whitespace alone, with no quoting: "valgrind --tool=callgrind" becomes two
    // arguments.
    std::string w;
    while (ss >> w) argv.push_back(w);
    argv.insert(argv.end(), {setup.quovel, "--detach=false", "-server", target});
  } else {
    argv = {setup.quovel, "-server", target};
  }
  LaunchOutcome l = LaunchUntilConnect(argv, BenchEnv(setup, pidfile), 10000);
  q->launcher = l.pid;
  if (!setup.foregroundPrefix.empty()) {
    // With a wrapper the started process is itself the one to measure; launcher 0 makes the search
    // below and the waits for a launcher fall away.
    q->relay = l.pid;
    q->launcher = 0;
  }
  if (l.connected) {
    q->echo = ReadPidFile(pidfile, 2000);
    if (q->echo) Track(q->echo);
    q->moshIp = LineValue(l.out, "MOSH IP ");
    std::stringstream cs(LineValue(l.out, "MOSH CONNECT "));
    cs >> q->moshPort;
  }
  unlink(pidfile.c_str());
  // The detached child: re-run with "--detach=false"; its parent is the
  // launcher or, once the launcher has gone, this process (subreaper).
  for (int i = 0; i < 200 && q->launcher > 0 && !q->relay; ++i) {
    // 200 rounds with 5 ms sleeps allow a little over a second. Another session may match the same
    // arguments, so the parent pid decides which process belongs to this one.
    for (pid_t p : quovel::test::ProcessesWith({"--detach=false", target})) {
      quovel::test::ProcInfo info;
      if (quovel::test::ReadProcInfo(p, &info) && (info.ppid == q->launcher || info.ppid == getpid())) {
        q->relay = p;
        break;
      }
    }
    if (!q->relay) usleep(5000);
  }
  if (q->relay) Track(q->relay);
  bool launcherGone = q->launcher <= 0 || WaitGone(q->launcher, 5000);
  if (!l.connected) {
    *error = "quovel printed no MOSH CONNECT line; stdout: \"" + l.out + "\" stderr: \"" + l.err + "\"";
    return false;
  }
  if (!launcherGone) Progress("warning: the quovel launcher did not exit after the connect lines");
  if (!q->relay || !q->echo) {
    *error = "could not find the detached quovel child or the echo responder";
    return false;
  }
  q->connectMs = l.connectMs;
  return true;
}

void StopQuovel(QuovelProcs* q) {
  if (q->echo) Stop(q->echo, 2000);
  if (q->relay) {
    // Must come before the Stop below, so that cleanExit records an exit the relay made by itself
    // and not one forced on it.
    q->cleanExit = WaitGone(q->relay, 6000);
    if (!q->cleanExit) Stop(q->relay, 1000);
  }
  if (q->launcher > 0) Stop(q->launcher, 500);
}

}  // namespace bench
