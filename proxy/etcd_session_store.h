// The sessions kept in etcd (--etcd), shared by a fleet of proxies:
// SessionStore over etcd, with this instance's membership and slot
// (etcd_membership.h). Keys and records: etcd_records.h.
//
// Writing. The threads that serve quovel only queue changes; one thread
// writes whatever has queued up in transactions of up to kMaxPerTxn
// sessions, so that a burst of opens costs a few transactions, not one
// each. Every transaction is guarded: the slot must still be this
// instance's (value(P/slots/<slot>) == id), a new session's key must be
// absent (public ports are unique across the fleet), and an update or
// delete must find the record this instance wrote last. A guard that fails
// is sorted out from the answer's reads: a taken port refuses its session,
// a record that is no longer ours is left alone, and the rest is written
// again at once. What is pending is one change per session, merged with
// the ones that come after it, so memory does not grow while etcd is out
// of reach, and a session that ends before its record was written needs
// no write at all.
//
// The answer to a session request waits for the session's record
// (AfterSave). When etcd cannot take it (no answer within kWriteDeadline,
// or the slot is not ours) the session is refused and quovel asks again;
// from then on, until a write or a look at the slot succeeds again (once a
// second), and while the lease is not certainly alive, new session
// requests are refused at once with UNAVAILABLE and a retry hint, while
// existing sessions go on relaying: nothing on their path waits for etcd.
// Changes to them are kept and written once etcd answers again.
//
// The last activity is written at most every ActivityEvery (half the idle
// timeout, at most 5 minutes; nothing without an idle timeout) and only for
// sessions that had traffic: a start counts a stored session as idle only
// beyond the idle timeout plus that interval.
//
// A watch of P/sessions/ tells which public ports the other instances'
// sessions hold (PortHeldElsewhere), so that new sessions here take others,
// and, with the claimer's watches of the slots and members, which instance
// to carry a call for one of them to (routes(), peer_routes.h).
//
// Slots of lost instances (StartClaiming, etcd_slot_claimer.h): an instance
// whose process is gone while its machine is up (its peer address refuses
// connections, peer_watchdog.h) has its lease revoked by the first member
// to see it, so that its slot is free at once; else the slot is free once
// the lease expires. When this
// instance wins another one's slot, it reads that slot's sessions and hands
// them to the proxy (SlotHooks::claimed); from then on their records keep
// naming that slot, and writes to them are guarded by it. When slots are
// dropped (the lease that held them is gone, or the own slot is another
// instance's), their sessions are forgotten here, nothing is written for
// them, and SlotHooks::dropped tells the proxy to stop them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proxy/etcd_client.h"
#include "proxy/etcd_membership.h"
#include "proxy/etcd_records.h"
#include "proxy/etcd_slot_claimer.h"
#include "proxy/etcd_watch.h"
#include "proxy/peer_routes.h"
#include "proxy/peer_watchdog.h"
#include "proxy/serving_fence.h"
#include "proxy/session_store.h"

namespace quovel::proxy {

struct EtcdStoreOptions {
  EtcdClientOptions client;
  std::string prefix = "/quovel/";  // ends with "/"
  EtcdMembershipOptions member;     // id, slot (numeric public address), peer, version, TTL
  net::UDPAddr bind;                // where the slot's public ports are bound (port ignored)
  bool revokeRemote = false;        // --peer-revoke-remote (peer_watchdog.h)
};

// What the metrics show of etcd.
struct EtcdStatus {
  bool reachable = false;      // the last write or look succeeded, the slot is held
  double sureSeconds = 0;      // the lease is certainly alive for this long (< 0: past)
  uint64_t pending = 0;        // changes waiting to be written
  bool vouched = false;        // relaying goes on past the lease, on vouchers
  uint64_t vouchersGiven = 0;  // vouchers granted to other members
};

class EtcdSessionStore : public SessionStore {
 public:
  static constexpr size_t kMaxPerTxn = 100;
  static constexpr std::chrono::seconds kWriteDeadline{2};
  static constexpr std::chrono::seconds kRetryEvery{1};
  static constexpr uint32_t kRetryAfterSeconds = 2;

  // Connects, joins the fleet and claims the own slot (EtcdMembership::Join).
  static Err Open(EtcdStoreOptions opts, std::unique_ptr<EtcdSessionStore>* out);
  ~EtcdSessionStore() override;

  const std::string& Where() const override { return where_; }
  Err Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad) override;
  Err Apply(const std::vector<StateChange>& changes) override;
  void Start() override;
  void Add(StateChange c) override;
  void Add(std::vector<StateChange> cs) override;
  void AfterSave(int port, std::function<void(bool stored)> done) override;
  void Flush() override;
  // Tries once more what is pending, stops writing and watching, and
  // revokes the lease (the slot is free at once).
  void Stop() override;
  Err StoredPorts(std::vector<int64_t>* out) override;
  uint64_t NotDurable() const override { return 0; }
  std::string Failure() const override;
  bool RefusesNewSessions(uint32_t* retryAfterSeconds, std::string* why) const override;
  bool PortHeldElsewhere(int port) const override;
  std::chrono::milliseconds ActivityEvery(std::chrono::milliseconds idleTimeout) const override;
  std::chrono::milliseconds IdleSlack(std::chrono::milliseconds idleTimeout) const override {
    return ActivityEvery(idleTimeout);
  }

  EtcdStatus Status() const;
  // Where the sessions of other slots live (peer_routes.h).
  const PeerRoutes& routes() const { return routes_; }
  const EtcdMembership& membership() const { return *member_; }
  EtcdMembership* mutableMembership() { return member_.get(); }
  // The fence of this instance's sessions (serving_fence.h).
  const ServingFence* Fence() const { return member_->Fence(); }

  struct SlotHooks {
    using Claimed = std::function<void(const std::string& slot, std::vector<StoredSession> rows)>;
    using Dropped = std::function<void(const std::vector<std::string>& slots)>;
    // This instance claimed `slot`: its sessions (bind set to where their
    // ports go). On the claimer's thread.
    Claimed claimed;
    // Their sessions must stop here for good (their records stay).
    Dropped dropped;
  };
  // Starts claiming the slots of lost instances.
  void StartClaiming(SlotHooks hooks);
  // No hook is called after this returns (one that runs now is waited
  // for): the owner of the hooks is about to stop. A slot won afterwards
  // is left to expire with the lease.
  void StopClaiming();

 private:
  // One change a port waits for.
  struct Pending {
    bool remove = false;  // else write `text`
    std::string text;
  };
  // One operation of a transaction being written.
  struct Op {
    int port = 0;
    std::string slot;  // whose guard the write needs
    Pending change;
    std::string expect;  // the value the key must hold; empty: absent
  };
  // How a batch went.
  struct Outcome {
    Err err;                    // no answer (applied or not: unknown)
    bool slotLost = false;      // a slot is not ours
    bool ownSlotLost = false;   // ... and that is the own one
    std::string lostSlot;
    std::vector<size_t> done;   // ops written
    std::vector<size_t> notOurs;  // ops whose key holds another's record (or none left)
    std::vector<std::pair<size_t, std::string>> adopt;  // ours with another text: retry from it
  };

  EtcdSessionStore(EtcdStoreOptions opts, std::unique_ptr<EtcdClient> client);

  void run();
  void add(const StateChange& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void queue(int port, Pending p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Settles a new session's wait; the callback to run, if any.
  std::function<void()> resolve(int port, bool stored) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Outcome write(const std::vector<Op>& ops);
  // Looks at the slot key (while writes fail and nothing is pending).
  Err probe();
  // Reads the other instances' sessions and (re)starts the watch.
  Err watchFleet(const EtcdRangeResult& all) ABSL_LOCKS_EXCLUDED(mu_);
  Err rewatch();
  std::string encode(const StoredSession& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return EncodeSessionRecord(s, slotOf(s.port));
  }
  const std::string& slotOf(int port) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Where the public ports of `slot`'s sessions are bound.
  net::UDPAddr bindFor(const std::string& slot) const;
  // Makes the sessions of `slot` in `all` this store's: the good ones go
  // to *good (bound at `bind`), the unusable ones to *bad.
  void takeRecords(const EtcdRangeResult& all, const std::string& slot, const net::UDPAddr& bind,
                   std::vector<StoredSession>* good, std::vector<BadRow>* bad)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reads the sessions of the claimed `slot` and makes them this store's.
  Err loadSlot(const std::string& slot, std::vector<StoredSession>* rows);
  void slotsDropped(const std::vector<std::string>& slots);
  // The watchdog found member `id` gone (peer_watchdog.h): revokes `lease`
  // when the member key still holds it with `peer`.
  void revokeGone(const std::string& id, int64_t lease, const std::string& peer);

  const EtcdStoreOptions opts_;
  const EtcdKeys keys_;
  const std::string slot_;
  const std::string slotKey_;
  std::string where_;
  std::unique_ptr<EtcdClient> client_;
  std::unique_ptr<EtcdMembership> member_;
  std::thread thread_;

  mutable absl::Mutex mu_;
  // Own sessions: the record each should have, and what etcd holds (or,
  // after a write with no answer, may hold) of each.
  std::unordered_map<int, StoredSession> rows_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<int, std::string> stored_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<int, Pending> pending_ ABSL_GUARDED_BY(mu_);
  std::unordered_set<int> inflight_ ABSL_GUARDED_BY(mu_);
  // Sessions of claimed slots: their slot (the others are the own slot's).
  std::unordered_map<int, std::string> slotOf_ ABSL_GUARDED_BY(mu_);
  // New sessions whose answer waits for their record.
  struct NewSave {
    bool settled = false;
    bool stored = false;
    std::function<void(bool)> done;
  };
  std::unordered_map<int, NewSave> newSaves_ ABSL_GUARDED_BY(mu_);
  uint64_t queued_ ABSL_GUARDED_BY(mu_) = 0;  // changes ever queued
  uint64_t tried_ ABSL_GUARDED_BY(mu_) = 0;   // of those, tried (Flush)
  bool failing_ ABSL_GUARDED_BY(mu_) = false;
  std::string failure_ ABSL_GUARDED_BY(mu_);
  EtcdClock::time_point failingSince_ ABSL_GUARDED_BY(mu_);
  EtcdClock::time_point retryAt_ ABSL_GUARDED_BY(mu_);
  bool flushWanted_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;    // Stop was called: nothing is queued
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;  // the writer's last rounds
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;   // the writer has ended
  bool started_ ABSL_GUARDED_BY(mu_) = false;

  // The other slots' sessions (from the watch), their owners and the
  // owners' peer addresses (from the claimer's watches).
  PeerRoutes routes_;
  std::unique_ptr<EtcdWatch> watch_;  // writer thread (and Load, Stop)
  std::atomic<bool> rewatch_{false};

  // Held while a hook runs, so that StopClaiming waits for it.
  absl::Mutex hookMu_;
  SlotHooks hooks_ ABSL_GUARDED_BY(hookMu_);
  std::unique_ptr<PeerWatchdog> watchdog_;  // before the claimer, which tells it
  std::unique_ptr<EtcdSlotClaimer> claimer_;
};

}  // namespace quovel::proxy
