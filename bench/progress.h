// The benchmarks' clock and their progress lines on standard error.
#pragma once

#include <cstdint>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds (steady_clock's epoch).
int64_t MonoNs();

// A progress line on stderr: "[bench] ...".
void Progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
