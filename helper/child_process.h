// Starting a program found on the search path with its standard output and
// standard error on pipes, and waiting for it. The child inherits this
// process's standard input, environment and working directory, and no
// descriptor besides 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quovel::helper {

// Looks `name` up as the shell does: a name with a slash is used as it
// stands; otherwise each directory of PATH is tried in turn (an empty entry
// means the working directory) for an executable file that is not a
// directory. A program found only through a relative directory is refused.
Err lookPath(const std::string& name, std::string* path);

struct ChildProcess {
  pid_t pid = -1;
  quovel::UniqueFd stdoutFd;  // read end of the child's standard output
  quovel::UniqueFd stderrFd;  // read end of the child's standard error
};

// Makes the standard output pipe, then the standard error pipe, then starts
// `name` with `args` (args[0] is the first argument after the program's
// name). On failure nothing is left open and the error says which step
// failed. The read ends are close-on-exec and belong to *out.
Err startProcess(const std::string& name, const std::vector<std::string>& args,
                 ChildProcess* out);

// Waits for the child `pid` to end. No error for exit status 0; otherwise an
// error whose text tells how it ended: "exit status 1", "signal: killed"
// (with " (core dumped)" when it did), or the wait's own failure.
Err waitProcess(pid_t pid);

// How a wait status reads: "exit status N" or "signal: NAME".
std::string exitStatusText(int status);

}  // namespace quovel::helper
