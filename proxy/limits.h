// Admission limits for session requests: a token bucket for the request
// rate, and the caps on open sessions in total and per requesting address;
// and the caps on the Mosh clients' attached streams.
#pragma once

#include <chrono>
#include <cstddef>

#include <absl/synchronization/mutex.h>

namespace quovel::proxy {

// A token bucket: `rate` tokens per second up to `burst`; starts full.
// A rate of 0 admits everything.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst);
  // Takes one token when one is there.
  bool Take(Clock::time_point now = Clock::now());

 private:
  const double rate_;
  const double burst_;
  absl::Mutex mu_;
  double tokens_ ABSL_GUARDED_BY(mu_);
  Clock::time_point last_ ABSL_GUARDED_BY(mu_);
};

// Why a session request was refused.
enum class Refusal {
  kNone,
  kGrace,        // startup grace period: come back later
  kRate,         // too many session requests per second
  kTotal,        // max sessions reached
  kPerSource,    // max sessions for this source reached
  kNotAllowed,   // the source is not in --allow
  kPortsFull,    // every port of the public port range is taken
  kDescriptors,  // no file descriptor left for a public port
  kNoPort,       // the public port could not be opened otherwise
  kUnavailable,  // the session cannot be recorded now (etcd out of reach): come back later
};

// Streams attached for the Mosh client (the MoshClient service) at most per
// session, and per client host over all sessions. A session's extra stream
// takes the place of the attached stream that has passed nothing on for
// longest, if that one has been silent for ClientRoaming::kSilence; with
// none that silent it is refused (RESOURCE_EXHAUSTED). A host's extra
// stream is refused.
inline constexpr size_t kMaxAttachedPerSession = 4;
inline constexpr size_t kMaxAttachedPerSource = 64;

// Whether quovel is told to wait and ask again (UNAVAILABLE with a retry
// hint) rather than refused for good.
inline bool AsksToRetry(Refusal r) { return r == Refusal::kGrace || r == Refusal::kUnavailable; }

}  // namespace quovel::proxy
