// Starting child processes: pipes whose ends stay clear of the standard
// descriptors, and posix_spawn with the settings the programs use. Every
// step of the spawn is checked; a failed one starts no child.
#pragma once

#include <sys/types.h>

#include <optional>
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
  // What stdoutFd and stderrFd may name besides a descriptor.
  static constexpr int kInherit = -1;  // this process's own
  static constexpr int kDiscard = -2;  // /dev/null opened for writing

  // The child leads a new process session.
  bool newSession = false;
  // The child's standard input is /dev/null opened for reading; otherwise
  // it inherits this process's (unless stdinFd names one).
  bool stdinFromDevNull = false;
  // A descriptor (3 or more) that becomes the child's standard input; -1:
  // as stdinFromDevNull says.
  int stdinFd = -1;
  // Descriptors (3 or more) that become the child's standard output and
  // standard error, or kInherit, or kDiscard.
  int stdoutFd = kInherit;
  int stderrFd = kInherit;
  // The child's environment ("NAME=value" entries); unset: this process's.
  std::optional<std::vector<std::string>> env;
  // Signals the child starts with at their default action even when this
  // process ignores them (SIGHUP under nohup, say).
  std::vector<int> defaultSignals;
  // A `path` without a slash is looked up on this process's PATH.
  bool searchPath = false;
  // The child's working directory; empty: this process's.
  std::string workDir;
};

// Starts the program at `path` with `argv` (argv[0] included) and the
// environment `opts` gives. The child starts with no signal blocked (ignored
// signals stay ignored unless named in defaultSignals) and with no
// descriptor besides 0, 1 and 2, whatever other threads have open. Returns
// 0 and the child's id in *pid, or the error number of the step that failed
// (then no child was started).
int Spawn(const std::string& path, const std::vector<std::string>& argv,
          const SpawnOptions& opts, pid_t* pid);

// This process's environment with `changes` ("NAME=value") in place of the
// entries of the same names, and added where there were none.
std::vector<std::string> EnvironWith(const std::vector<std::string>& changes);

}  // namespace quovel
