// Asking the other members of the fleet for vouchers (vouch_rules.h) while
// this instance's etcd lease goes unrenewed. A thread of its own looks
// every kPoll at the membership (EtcdMembership::Unanswered); while the
// lease keeper's keep-alives go unanswered, it asks every other member of
// the last view of P/members/ at its peer address, all at once, and moves
// the fence on to what their vouchers cover (EtcdMembership::Vouched).
// A member without a peer address, one that does not answer in time and
// one that refuses leave the fence where the lease and the earlier
// vouchers put it. While the lease is renewed, nothing is asked.
//
// It logs when relaying goes on on vouchers, when a member does not vouch
// (and why), and when the lease is renewed again.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "proxy/etcd_membership.h"
#include "proxy/peer_forwarder.h"
#include "proxy/peer_routes.h"

namespace quovel::proxy {

class PeerVouchers {
 public:
  static constexpr std::chrono::milliseconds kPoll{500};
  static constexpr std::chrono::milliseconds kCallDeadline{400};

  // All three must outlive this object.
  PeerVouchers(EtcdMembership* member, const PeerRoutes* routes, PeerForwarder* channels);
  ~PeerVouchers() { Stop(); }
  PeerVouchers(const PeerVouchers&) = delete;
  PeerVouchers& operator=(const PeerVouchers&) = delete;

  void Start();
  // Ends the thread (idempotent).
  void Stop();
  // Rounds of requests sent so far.
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Asks every other member once; *why tells what kept the vouchers from
  // covering the fleet (empty when they do), *kind the same without
  // figures, which change from round to round (what the log follows).
  void round(EtcdClock::time_point unansweredSince, std::string* why, std::string* kind);

  EtcdMembership* const member_;
  const PeerRoutes* const routes_;
  PeerForwarder* const channels_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
  std::atomic<uint64_t> rounds_{0};
  // The thread's own: member id → (send time of its latest granted request
  // + the promise it gave).
  std::map<std::string, int64_t> grants_;
};

}  // namespace quovel::proxy
