// Claiming the slots of lost instances. A thread of its own watches
// P/members/ and P/slots/ (etcd_records.h). The members tell the
// membership whether this instance is alone in the fleet (then its fence
// never closes: nobody could claim its slots). When the key of another
// instance's slot goes away (its lease expired: kill -9, machine gone,
// cut off from etcd; or was revoked) and the slot still has sessions in
// etcd, this instance tries to claim it with one transaction
// (EtcdMembership::ClaimSlot): of every instance that tries, exactly one
// wins, and its onWon takes the slot's sessions over. A slot whose owner
// marked it restarting before it went (a stop that keeps its sessions, a
// start that takes over from its own killed run) is left to its owner for
// restartGrace, and claimed only when it is still free then. Nothing is
// claimed while a voucher this instance gave still stands (etcd_membership.h).
//
// What the watches see of the slots' owners and the members' peer
// addresses also goes to the fleet's routes (peer_routes.h), and the other
// members' peer addresses and leases to the watchdog (peer_watchdog.h).
//
// Nothing here may be called on a thread that relays datagrams: Stop joins
// the threads.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_membership.h"
#include "proxy/etcd_records.h"
#include "proxy/etcd_watch.h"
#include "proxy/peer_routes.h"
#include "proxy/peer_watchdog.h"

namespace quovel::proxy {

struct EtcdSlotClaimerOptions {
  // Whether etcd holds sessions of `slot` (from the store's watch).
  std::function<bool(const std::string& slot)> hasSessions;
  // This instance won `slot`: take its sessions over. On the claimer's
  // thread.
  std::function<void(const std::string& slot, const std::string& formerOwner)> onWon;
  std::chrono::milliseconds restartGrace{std::chrono::seconds(30)};
  // Told every slot's owner and every member's record (may be null).
  PeerRoutes* routes = nullptr;
  // Told the other members' peer addresses and leases (may be null).
  PeerWatchdog* watchdog = nullptr;
};

class EtcdSlotClaimer {
 public:
  // Starts the thread. `client` and `member` must outlive the claimer.
  static std::unique_ptr<EtcdSlotClaimer> Start(EtcdClient* client, const EtcdKeys& keys,
                                                EtcdMembership* member,
                                                EtcdSlotClaimerOptions opts);
  ~EtcdSlotClaimer();
  EtcdSlotClaimer(const EtcdSlotClaimer&) = delete;
  EtcdSlotClaimer& operator=(const EtcdSlotClaimer&) = delete;

  // Ends the watches and the thread (idempotent).
  void Stop();

 private:
  EtcdSlotClaimer(EtcdClient* client, EtcdKeys keys, EtcdMembership* member,
                  EtcdSlotClaimerOptions opts);
  void run();
  // Reads both prefixes and (re)starts the watches; false on failure.
  bool rewatch();
  void onEvents(const std::vector<EtcdEvent>& events);
  void noteMembers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until this instance's promises (vouchers it gave) have passed;
  // false when the claimer stops meanwhile.
  bool waitPromises(const std::string& slot);
  // Records another member's key (null kv: gone) for the watchdog.
  void noteMember(const std::string& id, const EtcdKeyValue* kv)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Tries to claim `slot` of `owner`.
  void claim(const std::string& slot, const std::string& owner);

  EtcdClient* const client_;
  const EtcdKeys keys_;
  EtcdMembership* const member_;
  const EtcdSlotClaimerOptions opts_;
  std::unique_ptr<EtcdWatch> members_;  // claimer thread (and Stop)
  std::unique_ptr<EtcdWatch> slots_;

  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool rewatch_ ABSL_GUARDED_BY(mu_) = true;
  std::set<std::string> others_ ABSL_GUARDED_BY(mu_);  // other members' ids
  std::map<std::string, PeerWatchdog::Member> peers_ ABSL_GUARDED_BY(mu_);  // ... as the watchdog sees them
  // The last value of every slot key seen.
  std::map<std::string, std::string> slotValues_ ABSL_GUARDED_BY(mu_);
  // Slots whose key went, with their former owners, to claim now...
  std::deque<std::pair<std::string, std::string>> lost_ ABSL_GUARDED_BY(mu_);
  // ... and restarting ones, to claim at a time when still free.
  std::map<std::string, std::pair<EtcdClock::time_point, std::string>> deferred_
      ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quovel::proxy
