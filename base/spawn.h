// Starting child processes: pipes whose ends stay clear of the standard
// descriptors, and posix_spawn with the settings the programs use. Every
// step of the spawn is checked; a failed one starts no child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quovel {

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Makes a close-on-exec pipe whose two ends are both numbered 3 or more, so
// that a child's dup2 onto 0, 1 or 2 never meets one of them (a dup2 onto
// the number a descriptor already has would leave it close-on-exec in the
// child). On failure nothing is left open and the error, which carries the
// error number, names the call that failed: "pipe2: ..." or "fcntl: ...".
Err MakePipe(Pipe* out);

struct SpawnOptions {
  // The child leads a new process session.
  bool newSession = false;
  // The child's standard input is /dev/null opened for reading; otherwise
  // it inherits this process's.
  bool stdinFromDevNull = false;
  // Descriptors (3 or more) that become the child's standard output and
  // standard error; -1 leaves this process's in place.
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts the program at `path` with `argv` (argv[0] included) and this
// process's environment. The child starts with no signal blocked (ignored
// signals stay ignored) and with no descriptor besides 0, 1 and 2, whatever
// other threads have open. Returns 0 and the child's id in *pid, or the
// error number of the step that failed (then no child was started).
int Spawn(const std::string& path, const std::vector<std::string>& argv,
          const SpawnOptions& opts, pid_t* pid);

}  // namespace quovel
