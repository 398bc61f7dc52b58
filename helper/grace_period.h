// The proxy's startup grace period on the gRPC transport: whether a failed
// NewSession is asked again, after how long, and how far that pushes the end
// of the grace period.
#pragma once

#include <chrono>
#include <string>

namespace quovel::helper {

struct GraceRetry {
  bool retry = false;
  std::chrono::nanoseconds wait{0};
  std::chrono::steady_clock::time_point deadline;
};

// `code` is the failed call's status code; `retryAfter` the first
// "retry-after" trailer value, or null when the trailer has none. A retry
// needs code 14 (UNAVAILABLE), a value, and `now` before `deadline`. A value
// that reads as a decimal integer of 1 or more is the wait in seconds and
// pushes the deadline to at least now + wait + 5 s; anything else waits 1 s
// and leaves the deadline.
GraceRetry graceRetryDecision(int code, const std::string* retryAfter,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace quovel::helper
