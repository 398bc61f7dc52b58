// The real mosh-client under quovel-client: finding it, starting it in the
// foreground (same terminal, same process group, so the terminal's signals
// reach it as they would without us), passing on the signals sent to
// quovel-client alone, and ending quovel-client the way mosh-client ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quovel-client/client_config.h"

namespace quovel::client {

// QUOVEL_MOSH_CLIENT when set (a name without a slash is looked up on
// PATH), else "mosh-client" on PATH. The error is one line for the user.
Err FindMoshClient(const EnvLookup& env, std::string* path);

// The signals quovel-client passes on to mosh-client; BlockForwardedSignals
// blocks them in the calling thread (call it first in main, before any
// thread starts, so that every thread inherits the mask).
void BlockForwardedSignals();

// Starts `path` with `args` (argv[0] included). The child inherits this
// process's terminal, environment and descriptors 0 to 2; its signal mask
// starts empty.
Err StartMoshClient(const std::string& path, const std::vector<std::string>& args, pid_t* pid);

// Starts a thread that passes each forwarded signal on to `pid`.
void ForwardSignalsTo(pid_t pid);

// Waits for `pid` and returns its wait status.
int WaitChild(pid_t pid);

// Ends the process as the wait status says: the same exit status, or the
// same signal (raised again with its default action; 128+N if that
// returns). Standard error is flushed first.
[[noreturn]] void ExitLike(int waitStatus);

}  // namespace quovel::client
