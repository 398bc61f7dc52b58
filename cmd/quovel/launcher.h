// The detaching launcher: re-runs the program as a child in a new process
// session with detaching off, passes the child's standard output and
// standard error through, and ends once the child has closed both, without
// waiting for the child to exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace quovel::cmd {

// The path of the running executable, as the system reports it.
Err BinaryPath(std::string* out);

// The child's arguments (after its program name): "--detach=false", then
// the launcher's own arguments in order.
std::vector<std::string> ChildArgs(const std::vector<std::string>& args);

// Starts `binaryPath` with ChildArgs(args) as the leader of a new session,
// with standard input on the null device and its standard output and
// standard error on pipes, copies them to outFd and errFd, and returns the
// status the launcher ends with: 0 when the child wrote at least one byte on
// its standard output, 1 when it wrote none or when a step failed (the
// failure has then been logged). The child is never waited for. When
// childPid is given it receives the child's process id (0 if none started).
int RunLauncher(const std::string& binaryPath, const std::vector<std::string>& args, int outFd,
                int errFd, pid_t* childPid = nullptr);

// The command's launcher: finds its own executable, runs RunLauncher on the
// process's standard output and standard error and ends the process.
[[noreturn]] void Launch(const std::vector<std::string>& args);

}  // namespace quovel::cmd
