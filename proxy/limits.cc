/*
 * Tokens are refilled from elapsed time inside Take, so no timer runs.
 */
#include "proxy/limits.h"

#include <algorithm>

namespace quovel::proxy {

// Without a positive burst, rate 0.2 gets capacity 1, since 0.4 could never reach a whole token.
TokenBucket::TokenBucket(double rate, double burst)
    : rate_(rate), burst_(burst > 0 ? burst : std::max(1.0, 2 * rate)), tokens_(burst_),
      last_(Clock::now()) {}

bool TokenBucket::Take(Clock::time_point now) {
  if (rate_ <= 0) return true;
  absl::MutexLock lk(&mu_);
  // A caller's now may predate last_ when threads race for the lock.
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace quovel::proxy
