// The fence of a proxy in a fleet: the time (CLOCK_BOOTTIME, the clock of
// an etcd lease's "sure until", in ns) up to which this instance may relay
// its sessions' datagrams. The etcd membership moves it forward with every
// renewal of its lease; the threads that relay read it once per datagram
// and drop the datagram once it has passed, so that an instance cut off
// from etcd stops relaying before another one may claim its sessions.
// While etcd is out of reach for the whole fleet, the vouchers of the
// other members move it on as well (etcd_membership.h). A proxy without
// etcd has no fence and always relays.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

namespace quovel::proxy {

class ServingFence {
 public:
  static constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

  // CLOCK_BOOTTIME in ns (the clock of EtcdClock).
  static int64_t Now() {
    timespec ts;
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // Whether relaying is allowed now. Never waits.
  bool Open() const { return Now() < until_.load(std::memory_order_acquire); }
  int64_t Until() const { return until_.load(std::memory_order_acquire); }
  void Set(int64_t untilNs) { until_.store(untilNs, std::memory_order_release); }

 private:
  std::atomic<int64_t> until_{0};
};

}  // namespace quovel::proxy
