// What a process holds (descriptors, threads, resident memory) and the CPU
// time it used, from /proc, for checks that a run leaves them flat.
#pragma once

#include <sys/types.h>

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

}  // namespace quovel::test
