// Running a program as a subprocess in a test: its output captured, its
// standard input a pipe that stays open (so a program that reads it would
// block, not see an end), and a guard against a program that keeps
// re-running itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quovel::test {

struct ProgramResult {
  pid_t pid = 0;          // the process that was started
  bool exited = false;    // ended by exit (not by a signal or the timeout)
  int status = -1;        // exit status when `exited`
  bool timedOut = false;  // killed after the timeout
  std::string out;        // everything it wrote on standard output
  std::string err;        // everything it wrote on standard error
  double seconds = 0;     // from start until its output ended and it exited
  bool runaway = false;   // it started more processes than allowed and was
                          // killed with all of them
};

// Runs `path` with `args` (after the program name) and SIGHUP at its
// default, collects its output until both streams end, and reaps it. After
// `timeoutSec` it is killed. While it runs, the processes descended from
// this one are counted; beyond `maxDescendants` (the program included) all
// of them are stopped and killed at once, so that a program that keeps
// re-running itself cannot flood the machine.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         double timeoutSec = 30, int maxDescendants = 6);

}  // namespace quovel::test
