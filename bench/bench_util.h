// Small process, /proc and socket helpers for the relay benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

int64_t MonoNs();

// A progress line on stderr: "[bench] ...".
void Progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Starts argv[0] (looked up on PATH) with stdin from /dev/null and stdout /
// stderr on the given descriptors (-1: /dev/null). extraEnv entries
// "NAME=value" replace or add environment variables. Returns the pid or -1
// (with *err set). With `newSession` the process starts a session of its
// own, as quovel's detached child does: where the kernel groups scheduling
// by session, this puts a baseline on the same footing as quovel.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd,
            const std::vector<std::string>& extraEnv, std::string* err, bool newSession = false);

// Every process the benchmark is responsible for: Track it when it is
// known, and KillAll ends (SIGTERM, then SIGKILL) every tracked one that
// is still there. Safe to call from a signal handler.
void Track(pid_t pid);
void Untrack(pid_t pid);
void KillAll();

// Sends SIGTERM to pid and waits up to timeoutMs for it to be gone (reaping
// it when it is our child), then SIGKILL. Returns true when it ended by the
// SIGTERM.
bool Stop(pid_t pid, int timeoutMs);
// Waits up to timeoutMs for pid to be gone (reaping it when it is our
// child). Returns true when it is gone.
bool WaitGone(pid_t pid, int timeoutMs);

// utime+stime of a whole process (all threads, live and ended), in seconds;
// negative when it cannot be read.
double CpuSeconds(pid_t pid);
// Context switches (voluntary + involuntary) of the live threads of a
// process; negative when unreadable.
long long ContextSwitches(pid_t pid);
// Number of threads, or -1.
int Threads(pid_t pid);
// Rss and Pss from /proc/<pid>/smaps_rollup, in KiB; false when unreadable.
bool Memory(pid_t pid, long* rssKb, long* pssKb);
// Datagrams the kernel dropped at the UDP sockets the process holds (full
// receive buffers), from /proc/net/udp; negative when unreadable.
long long UdpDrops(pid_t pid);
// Parent pid, or -1.
pid_t ParentOf(pid_t pid);
// Command line with NULs as spaces, or "".
std::string CmdLine(pid_t pid);
// The pid whose parent is one of `parents` and whose command line holds
// every text in `needles`, or 0.
pid_t FindProcess(const std::vector<pid_t>& parents, const std::vector<std::string>& needles);

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort();
// A UDP socket on 127.0.0.1 (port 0: any), with big buffers and
// SO_RCVTIMEO; -1 on failure.
int LoopbackSocket(int port, int rcvTimeoutMs);
int ConnectLoopback(int fd, int port);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace bench
