// The processes a benchmark is responsible for: started through base/spawn
// and kept on a list until they are gone, so that KillAll, which a signal
// handler may call, ends whatever is still there when the benchmark stops.
// Waiting and ending are the harness's (tests/support/child_exit.h); these
// take the process off the list as well.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/spawn.h"

namespace bench {

// Starts argv[0] (looked up on PATH when it has no slash) with `opts` and
// tracks it. The pid, or -1 with *err saying why.
pid_t Start(const std::vector<std::string>& argv, quovel::SpawnOptions opts, std::string* err);

// Puts a process on the list (one the benchmark did not start itself, such
// as quovel's detached child) or takes it off.
void Track(pid_t pid);
void Untrack(pid_t pid);
// Ends (SIGTERM, then SIGKILL) every tracked process that is still there.
// Safe in a signal handler.
void KillAll();

// SIGINT, SIGTERM and SIGHUP end every tracked process and then the
// benchmark (status 130); SIGPIPE is ignored.
void KillAllOnSignals();

// Waits up to timeoutMs for pid to be gone (reaping it when it is a child).
// True when it is gone; then it is off the list.
bool WaitGone(pid_t pid, int timeoutMs);
// SIGTERM, WaitGone, then SIGKILL; true when it ended by the SIGTERM. Off
// the list either way.
bool Stop(pid_t pid, int timeoutMs);

}  // namespace bench
