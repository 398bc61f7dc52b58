// base/spawn: the options the test harness and the benchmarks start their
// children with (environment, standard streams from a descriptor or
// /dev/null, signals at their default, working directory, PATH lookup).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "tests/support/child_exit.h"

namespace {

using quovel::SpawnOptions;
using namespace std::chrono_literals;

struct Ran {
  int rc = -1;      // Spawn's result
  int status = -1;  // exit status
  std::string out;  // what it wrote on the pipe given as standard output
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `argv` with `opts`; standard output goes to a pipe unless opts names
// something else for it.
Ran run(const std::string& path, const std::vector<std::string>& argv, SpawnOptions opts) {
  Ran r;
  quovel::Pipe out;
  if (quovel::MakePipe(&out)) return r;
  if (opts.stdoutFd == SpawnOptions::kInherit) opts.stdoutFd = out.writeEnd.get();
  pid_t pid = -1;
  r.rc = quovel::Spawn(path, argv, opts, &pid);
  out.writeEnd.reset();
  if (r.rc != 0) return r;
  r.out = drain(out.readEnd.get());
  int st = 0;
  if (quovel::test::WaitOrKill(pid, 10s, &st) && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

Ran shell(const std::string& script, const SpawnOptions& opts) {
  return run("/bin/sh", {"/bin/sh", "-c", script}, opts);
}

TEST(Spawn, EnvironmentIsTheGivenOneOrThisProcesss) {
  ::setenv("QUOVEL_SPAWN_TEST", "inherited", 1);
  SpawnOptions own;
  EXPECT_EQ(shell("printf %s \"$QUOVEL_SPAWN_TEST\"", own).out, "inherited");
  SpawnOptions given;
  given.env = std::vector<std::string>{"QUOVEL_SPAWN_TEST=given"};
  EXPECT_EQ(shell("printf '%s %s' \"$QUOVEL_SPAWN_TEST\" \"${HOME-unset}\"", given).out, "given unset");
  ::unsetenv("QUOVEL_SPAWN_TEST");
}

TEST(Spawn, EnvironWithReplacesAndAdds) {
  ::setenv("QUOVEL_SPAWN_A", "old", 1);
  ::setenv("QUOVEL_SPAWN_AB", "kept", 1);
  std::vector<std::string> env = quovel::EnvironWith({"QUOVEL_SPAWN_A=new", "QUOVEL_SPAWN_B=added"});
  auto count = [&](const std::string& e) { return std::count(env.begin(), env.end(), e); };
  EXPECT_EQ(count("QUOVEL_SPAWN_A=new"), 1);
  EXPECT_EQ(count("QUOVEL_SPAWN_A=old"), 0);
  EXPECT_EQ(count("QUOVEL_SPAWN_AB=kept"), 1);  // a longer name is another variable
  EXPECT_EQ(count("QUOVEL_SPAWN_B=added"), 1);
  ::unsetenv("QUOVEL_SPAWN_A");
  ::unsetenv("QUOVEL_SPAWN_AB");
}

TEST(Spawn, StandardStreams) {
  // Standard input from a descriptor.
  quovel::Pipe in;
  ASSERT_FALSE(quovel::MakePipe(&in));
  ASSERT_EQ(::write(in.writeEnd.get(), "typed", 5), 5);
  in.writeEnd.reset();
  SpawnOptions fromFd;
  fromFd.stdinFd = in.readEnd.get();
  EXPECT_EQ(run("/bin/cat", {"cat"}, fromFd).out, "typed");

  // Discarded output goes to /dev/null; what the child sees is reported on
  // the other stream.
  SpawnOptions discardOut;
  quovel::Pipe err;
  ASSERT_FALSE(quovel::MakePipe(&err));
  discardOut.stdoutFd = SpawnOptions::kDiscard;
  discardOut.stderrFd = err.writeEnd.get();
  Ran r = shell("echo lost; seen=$(readlink /proc/$$/fd/1); echo \"$seen\" >&2", discardOut);
  err.writeEnd.reset();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(drain(err.readEnd.get()), "/dev/null\n");

  SpawnOptions discardErr;
  discardErr.stderrFd = SpawnOptions::kDiscard;
  discardErr.stdinFromDevNull = true;
  EXPECT_EQ(shell("echo lost >&2; readlink /proc/$$/fd/2 /proc/$$/fd/0", discardErr).out,
            "/dev/null\n/dev/null\n");
}

TEST(Spawn, SignalsAtTheirDefaultOnlyWhenAsked) {
  // SigIgn's lowest bit is SIGHUP.
  const std::string script = "grep SigIgn /proc/$$/status | tr -d ' \\t' | cut -d: -f2";
  auto ignoresHup = [](const std::string& mask) {
    return !mask.empty() && (std::strtoull(mask.c_str(), nullptr, 16) & 1) != 0;
  };
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ign, &old), 0);
  SpawnOptions keep;
  SpawnOptions reset;
  reset.defaultSignals = {SIGHUP};
  std::string kept = shell(script, keep).out, wasReset = shell(script, reset).out;
  ::sigaction(SIGHUP, &old, nullptr);
  EXPECT_TRUE(ignoresHup(kept)) << kept;
  EXPECT_FALSE(ignoresHup(wasReset)) << wasReset;
}

TEST(Spawn, WorkingDirectoryAndPathLookup) {
  SpawnOptions inRoot;
  inRoot.workDir = "/";
  EXPECT_EQ(shell("pwd", inRoot).out, "/\n");

  SpawnOptions looked;
  looked.searchPath = true;
  Ran found = run("sh", {"sh", "-c", "echo found"}, looked);
  EXPECT_EQ(found.rc, 0);
  EXPECT_EQ(found.out, "found\n");
  EXPECT_EQ(run("sh", {"sh", "-c", "true"}, SpawnOptions{}).rc, ENOENT);  // no lookup: a relative path
  EXPECT_EQ(run("/nonexistent/quovel-spawn-test", {"x"}, looked).rc, ENOENT);
}

}  // namespace
