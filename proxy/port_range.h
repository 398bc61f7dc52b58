// The range of public ports (--public-ports LOW-HIGH) and which of them are
// taken. Free ports wait in a queue: a new session gets the port that has
// been free the longest, and a port given back goes to the end of the
// queue, so a closed session's port is handed out again only once every
// other free port has had its turn (late datagrams of its old Mosh client
// then find nobody). Taking, claiming and giving back cost O(1).
//
// In a fleet, instances that open sessions at the same moment walk the
// same range: when two of them reach the same stretch, each would offer
// the same next port as the other, and one of every pair of sessions is
// refused (etcd lets one record per port in). Jump moves the head of the
// queue to a random place among the ports never handed out yet (all free
// equally long, so no freed port comes earlier for it): the two part ways.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/error.h"

namespace quovel::proxy {

// The range operators usually open for Mosh already.
constexpr int kDefaultPortLow = 60000;
constexpr int kDefaultPortHigh = 61000;

// Parses "LOW-HIGH" (1 <= LOW <= HIGH <= 65535).
Err ParsePortRange(const std::string& text, int* low, int* high);

class PortRange {
 public:
  // The queue starts at `first` (at `low` when that is outside the range)
  // and wraps around.
  PortRange(int low, int high, int first);
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  int Low() const { return low_; }
  int High() const { return high_; }
  // "60000-61000"
  std::string Text() const;
  bool Contains(int port) const { return port >= low_ && port <= high_; }

  // Takes the port of the range that has been free the longest; 0 when
  // every port of the range is taken.
  int Take();
  // Marks `port` taken, inside the range or outside it (a session that
  // keeps its port across a restart); false when it already is.
  bool Claim(int port);
  // Gives back a port from Take or Claim. A port of the range goes to the
  // end of the queue; a port outside it is forgotten.
  void Release(int port);
  // Free ports of the range.
  size_t FreeCount() const;
  // Moves the head of the queue to a random place among the ports never
  // handed out yet (see above); nothing when none is left. O(range).
  void Jump();
  // Jump with a given draw: the head moves by `draw` modulo the number of
  // ports never handed out.
  void JumpBy(uint64_t draw);

 private:
  // Per port of the range.
  static constexpr uint8_t kTaken = 1;   // held by a session
  static constexpr uint8_t kQueued = 2;  // somewhere in free_ (maybe taken since, by Claim)

  const int low_;
  const int high_;
  mutable absl::Mutex mu_;
  std::deque<uint16_t> free_ ABSL_GUARDED_BY(mu_);
  std::vector<uint8_t> state_ ABSL_GUARDED_BY(mu_);  // index: port - low_
  size_t freeCount_ ABSL_GUARDED_BY(mu_) = 0;
  // How many entries at the head of free_ come from the constructor: ports
  // not handed out yet (some may be claimed since; Take skips them).
  size_t fresh_ ABSL_GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_);
  std::unordered_set<int> outside_ ABSL_GUARDED_BY(mu_);  // claimed ports outside the range
};

}  // namespace quovel::proxy
