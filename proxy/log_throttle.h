// Lets one log line through per interval and counts the ones it held back,
// for events that anyone who can reach the proxy can cause at will (a
// refused session request), so that a scanner cannot flood the log. Safe to
// call from any thread; no lock.
//
//   LogThrottle t(std::chrono::seconds(10));
//   uint64_t held = 0;
//   if (t.Pass(now, &held)) log::Print("... (" + std::to_string(held) + " more)");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace quovel::proxy {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // Whether a line may go out at `now`: the first call does, then one per
  // interval. When it may, *held is the number of calls held back since the
  // last line that went out.
  bool Pass(Clock::time_point now, uint64_t* held);

 private:
  const Clock::duration interval_;
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<uint64_t> held_{0};
};

}  // namespace quovel::proxy
