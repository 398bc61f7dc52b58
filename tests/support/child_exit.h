// Waiting for a child process of the test to end, with a time limit, and
// ending one that does not end by itself; and waiting for any process (a
// detached one that is not, or not yet, a child) to be gone.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quovel::test {

// Waits up to `limit` for the child `pid` to end and reaps it; true (and its
// wait status in *status) when it did. False at once when `pid` is not a
// child of this process.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Waits up to `limit` for the child to end by itself; after that kills it
// (SIGKILL) and reaps it. True when it ended by itself; its wait status
// goes to *status either way.
bool WaitOrKill(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Sends `sig` to the child, then WaitOrKill.
bool StopChild(pid_t pid, int sig, std::chrono::milliseconds limit, int* status = nullptr);

// Waits up to `limit` for process `pid` to be gone, reaping it when it is
// a child of this one; a process that is not a child (yet) is watched
// until it no longer exists. True when it is gone (at once for pid <= 0).
bool WaitGone(pid_t pid, std::chrono::milliseconds limit);

// Sends SIGTERM and waits up to `limit` for the process to be gone
// (WaitGone); then SIGKILL and up to 2 s more. True when SIGTERM ended it.
bool EndProcess(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quovel::test
