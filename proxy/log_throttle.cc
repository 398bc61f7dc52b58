#include "proxy/log_throttle.h"

namespace quovel::proxy {

bool LogThrottle::Pass(Clock::time_point now, uint64_t* held) {
  const Clock::rep t = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // One caller wins the slot; the others count as held back.
  if (t < next || !next_.compare_exchange_strong(next, t + interval_.count(),
                                                 std::memory_order_relaxed)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *held = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace quovel::proxy
