// What a process holds (descriptors, threads, memory, its descriptor
// limit) and what it used (CPU time, context switches, datagrams the kernel
// dropped at its sockets), from /proc, for checks that a run leaves them
// flat and for the benchmarks' figures.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace quovel::test {

struct ProcessUsage {
  int fds = -1;       // open descriptors
  int threads = -1;
  long rssKB = -1;    // resident memory
  double cpuSec = 0;  // user + system time
};

// The usage of process `pid` (of this one: its own descriptor for reading
// /proc counts too). The fields stay at -1 when the process is gone.
ProcessUsage UsageOf(pid_t pid);

// The number of descriptors this process has open.
int CountOpenFds();

// Each of these reads only what it needs (the benchmarks read them around
// every measured slice); -1 (or false) when the process cannot be read.
// The descriptors the process has open.
int OpenFds(pid_t pid);
// Its threads.
int ThreadCount(pid_t pid);
// utime + stime of the whole process (all threads, live and ended), in
// seconds.
double CpuSeconds(pid_t pid);
// Rss and Pss from smaps_rollup, in KiB.
bool Memory(pid_t pid, long* rssKb, long* pssKb);
// Context switches (voluntary and involuntary) of its live threads.
long long ContextSwitches(pid_t pid);
// Its live threads by name: run time (schedstat, ns), context switches and
// how many threads have that name.
struct ThreadStat {
  long long runNs = 0, switches = 0;
  int count = 0;
};
std::map<std::string, ThreadStat> ThreadStats(pid_t pid);
// Datagrams the kernel dropped at the UDP sockets it holds (full receive
// buffers), from its net/udp and net/udp6.
long long UdpDrops(pid_t pid);
// Its soft descriptor limit (RLIMIT_NOFILE) as it sees it.
long NofileLimit(pid_t pid);

}  // namespace quovel::test
