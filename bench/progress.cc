/*
 * Small helpers that read the monotonic clock, write tagged lines to standard error and take the
 * first three fields of /proc/loadavg.
 */
#include "bench/progress.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "tests/support/file_io.h"

namespace bench {

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is 64-bit.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[bench] ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

std::string LoadAverage() {
  std::stringstream ss(quovel::test::ReadFile("/proc/loadavg"));
  std::string a, b, c;
  ss >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
