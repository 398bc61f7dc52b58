// This proxy as a member of a fleet in etcd: its lease, its member record
// (P/members/<id>: peer address, slot, version, start time) and its own
// slot (P/slots/<public address> holding its id), both attached to the
// lease, so that they vanish when the instance is gone for longer than the
// lease's TTL. Key layout and records: etcd_records.h.
//
// At start the lease is granted, the member registered and the own slot
// claimed. When the member key or the slot is still held by a lease that
// has not expired, the holder is looked at: when it is this machine's own
// earlier run (same boot, same pid namespace, a pid that no longer exists:
// a proxy killed and started again at once), its lease is revoked and the
// key taken over at once; otherwise the start waits for the lease to
// expire, logging it, and gives up after `startWait`.
//
// While the proxy runs, a thread of its own looks after both: when etcd
// says the lease is gone (etcd was out of reach for longer than its TTL),
// it grants a new one, registers again and claims the slot again, once a
// second until it works; when another instance holds the slot by then, it
// says so loudly and keeps asking every few seconds.
//
// Nothing here may be called on a thread that relays datagrams, but
// HoldsSlot and SureUntil, which take one short lock.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_lease.h"
#include "proxy/etcd_records.h"

namespace quovel::proxy {

struct EtcdMembershipOptions {
  std::string id;    // the instance id
  std::string slot;  // the numeric public address
  std::string peer;  // --peer-listen, or empty
  std::string version;
  std::chrono::seconds ttl{5};
  std::chrono::milliseconds safetyMargin{1000};
  // How long the start waits for etcd and for a slot or id that another
  // lease still holds.
  std::chrono::milliseconds startWait{std::chrono::seconds(30)};
};

// An instance id for a proxy started without --instance-id: the host name
// (letters, digits, '.', '_' and '-' only) and 8 random hex digits.
std::string GeneratedInstanceId();

class EtcdMembership {
 public:
  // Grants the lease, registers the member and claims the slot (see above),
  // then starts the thread. `client` must outlive the membership.
  static Err Join(EtcdClient* client, const EtcdKeys& keys, EtcdMembershipOptions opts,
                  std::unique_ptr<EtcdMembership>* out);
  // Stops the thread; the lease is left to expire (Leave revokes it).
  ~EtcdMembership();
  EtcdMembership(const EtcdMembership&) = delete;
  EtcdMembership& operator=(const EtcdMembership&) = delete;

  const std::string& Id() const { return opts_.id; }
  const std::string& Slot() const { return opts_.slot; }
  // The lease's TTL as etcd granted it.
  std::chrono::seconds Ttl() const;
  // Whether this instance owns its slot now: the slot was claimed with the
  // current lease, and that lease is certainly alive.
  bool HoldsSlot() const;
  // Until when the current lease is certainly alive (the epoch when there
  // is none).
  EtcdClock::time_point SureUntil() const;
  // A write guarded by the slot found it held by someone else, or gone:
  // the thread claims it again.
  void SlotLost();

  // Stops the thread and revokes the lease: the member record and the slot
  // go at once, so that the next start (or another instance) finds the
  // slot free.
  Err Leave(EtcdDeadline deadline);

 private:
  EtcdMembership(EtcdClient* client, EtcdKeys keys, EtcdMembershipOptions opts);
  // Grants a lease (trying until `deadline`), registers and claims the
  // slot, waiting for an earlier holder as the header says.
  Err start(EtcdDeadline deadline);
  // Creates `key` with `value` on the current lease when it is absent (or
  // already ours). When another lease holds it: takes it over from this
  // machine's dead earlier run, else waits until `deadline` (with
  // `waitForever` false) or reports the holder's id in *holder.
  Err acquire(const std::string& key, const std::string& value, const char* what,
              EtcdDeadline deadline, bool wait, std::string* holder);
  std::shared_ptr<EtcdLease> lease() const;
  Err grant(EtcdDeadline deadline);
  void run();

  EtcdClient* const client_;
  const EtcdKeys keys_;
  const EtcdMembershipOptions opts_;
  const MemberRecord own_;

  mutable absl::Mutex mu_;
  std::shared_ptr<EtcdLease> lease_ ABSL_GUARDED_BY(mu_);
  bool slotHeld_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool wake_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quovel::proxy
