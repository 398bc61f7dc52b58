// The benchmarks' clock, their progress lines on standard error and the
// machine's load average they report.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds (steady_clock's epoch).
int64_t MonoNs();

// A progress line on stderr: "[bench] ...".
void Progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "1 5 15": the load average over 1, 5 and 15 minutes (/proc/loadavg).
std::string LoadAverage();

}  // namespace bench
