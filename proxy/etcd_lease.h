// An etcd lease and the thread that keeps it alive: it is granted, then
// renewed over a keep-alive stream every third of its TTL, the stream moving
// to another endpoint when one stops answering. The keeper knows at every
// moment the latest time at which the lease is certainly still alive in
// etcd ("sure until"):
//
//   the time the last answered keep-alive request was sent
//   + the TTL etcd gave in that answer
//   - a safety margin.
//
// etcd renews the lease when the request arrives, after it was sent, and
// never ends a lease before its TTL has run from the last renewal, so before
// that time no other client can see the lease gone. The margin covers a
// clock of etcd's leader that runs faster than this machine's, and the time
// the owner of the lease needs to stop acting on it.
//
// Nothing here may be called on a thread that relays datagrams: Grant and
// Revoke wait for etcd (up to their deadline), and Stop joins the keeper's
// thread. SureUntil and Lost are cheap and never wait.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "proxy/etcd_client.h"

namespace quovel::proxy {

struct EtcdLeaseOptions {
  std::chrono::seconds ttl{5};  // asked for; etcd may grant more
  std::chrono::milliseconds safetyMargin{500};
  // Called once, on the keeper's thread, when etcd answers that the lease
  // no longer exists (it expired or was revoked): nothing renews it again.
  // It may call Stop, but must not destroy the EtcdLease.
  std::function<void()> onLost;
  // Called on the keeper's thread after each answered keep-alive, once
  // SureUntil has moved on. Must be quick; must not call Stop.
  std::function<void()> onRenewed;
};

// A lease id as etcd and etcdctl write it (hexadecimal).
std::string LeaseIdText(int64_t id);

class EtcdLease {
 public:
  // Grants the lease and starts keeping it alive. `client` must outlive the
  // lease.
  static Err Grant(EtcdClient* client, EtcdLeaseOptions opts, EtcdDeadline deadline,
                   std::unique_ptr<EtcdLease>* out);
  // Stops keeping it alive (as Stop); it then expires by itself.
  ~EtcdLease();
  EtcdLease(const EtcdLease&) = delete;
  EtcdLease& operator=(const EtcdLease&) = delete;

  int64_t Id() const { return id_; }
  // The TTL etcd granted.
  std::chrono::seconds Ttl() const { return ttl_; }
  // Until when the lease is certainly alive (see above). Never goes back,
  // but for Revoke, which sets it to the time of the revoke.
  EtcdClock::time_point SureUntil() const {
    return EtcdClock::time_point(EtcdClock::duration(sureUntil_.load(std::memory_order_acquire)));
  }
  // etcd said the lease is gone.
  bool Lost() const { return lost_.load(std::memory_order_acquire); }
  // Keep-alive answers received so far.
  uint64_t Renewals() const { return renewals_.load(std::memory_order_relaxed); }

  // Stops keeping the lease alive; it expires a TTL after its last renewal.
  void Stop();
  // Stops keeping it alive and ends it in etcd: its keys go at once.
  Err Revoke(EtcdDeadline deadline);

 private:
  EtcdLease(EtcdClient* client, EtcdLeaseOptions opts, int64_t id, std::chrono::seconds ttl);
  // The keeper's thread; the grant was asked for at `granted`.
  void run(EtcdClock::time_point granted);
  // Records an answer to the request sent at `sent`: etcd gave `ttl`.
  void renewed(EtcdClock::time_point sent, std::chrono::seconds ttl);
  // Waits until `t` or Stop; false on Stop.
  bool sleepUntil(EtcdClock::time_point t);

  EtcdClient* const client_;
  const EtcdLeaseOptions opts_;
  const int64_t id_;
  std::chrono::seconds ttl_;  // as granted; set before the thread starts
  std::atomic<EtcdClock::rep> sureUntil_{0};
  std::atomic<bool> lost_{false};
  std::atomic<uint64_t> renewals_{0};

  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Ends the stream in use (its Cancel), so that Stop need not wait for
  // an answer.
  std::function<void()> cancel_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quovel::proxy
