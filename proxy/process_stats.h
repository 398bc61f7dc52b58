// The process figures every Prometheus exporter shows (CPU time, memory,
// descriptors, start time), read from /proc/self for a metrics scrape.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quovel::proxy {

struct ProcessStats {
  double cpuSeconds = 0;         // user + system time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;           // the soft limit on descriptors
  double startTimeSeconds = 0;   // since the Unix epoch
};

// Reads the figures of this process.
Err ReadProcessStats(ProcessStats* out);

// The parsing behind it, for tests: `stat` is the text of /proc/PID/stat,
// `procStat` that of /proc/stat (for the boot time). Sets the CPU, memory
// and start time fields.
Err ParseProcStat(std::string_view stat, std::string_view procStat, long ticksPerSecond,
                  long pageSize, ProcessStats* out);

}  // namespace quovel::proxy
