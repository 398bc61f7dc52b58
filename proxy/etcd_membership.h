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
// Slots of lost instances. An instance may claim the slot of another one
// whose key is gone (ClaimSlot: etcd's transaction lets exactly one
// claimer win); a claimed slot is held with the same lease, and is lost
// with it: when the lease is gone, every claimed slot is dropped
// (onSlotsDropped), and so is the own slot when another instance holds it
// by the time a new lease is granted.
//
// The fence (serving_fence.h) follows the lease: after each renewal it is
// set to SureUntil, so that the sessions stop relaying before etcd can end
// the lease and another instance claim their slot. A member that saw no
// other member in its last view of P/members/ (SetAlone) relays on
// without limit: nobody could claim its slots. While a lost lease is being
// replaced, the fence stays where it was; it moves again once the own
// slot is held again (or found another's, and dropped).
//
// Vouchers (vouch_rules.h, peer_vouchers.h). When the lease keeper's
// keep-alives go unanswered, the other members are asked to vouch for this
// instance; vouchers from every other member move the fence on beyond
// SureUntil (Vouched). A voucher this instance grants (Vouch) is a promise
// to claim no slot for kPromise: ClaimSlot refuses until the last promise
// has passed, and no voucher is granted while a claim is in flight. A new
// process claims nothing for kPromise either: its earlier run may have
// vouched just before it was killed.
//
// Nothing here may be called on a thread that relays datagrams, but
// HoldsSlot and SureUntil, which take one short lock, and Fence.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_lease.h"
#include "proxy/etcd_records.h"
#include "proxy/serving_fence.h"
#include "proxy/vouch_rules.h"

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
  // Slots this instance no longer holds (claimed ones when the lease was
  // lost; the own one when another instance holds it): their sessions must
  // stop here for good. On the membership's thread.
  std::function<void(const std::vector<std::string>& slots)> onSlotsDropped;
};

// The value of a slot key: the owner's id, and " restarting" while the
// owner stops in order to start again at once (other instances then leave
// the slot to it for a while). The id of such a value.
std::string SlotOwner(const std::string& value);
bool SlotRestarting(const std::string& value);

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

  // The fence of this instance's sessions (see above).
  const ServingFence* Fence() const { return &fence_; }
  // Whether the last view of P/members/ held no other member.
  void SetAlone(bool alone);
  // Claims `slot` for this instance on the current lease when its key is
  // absent; *won tells whether this instance got it.
  Err ClaimSlot(const std::string& slot, bool* won);
  // Whether `slot` is one this instance claimed and still holds.
  bool HoldsClaimed(const std::string& slot) const;
  std::vector<std::string> ClaimedSlots() const;
  // A write guarded by the claimed `slot` found it another's (or gone):
  // it is dropped (onSlotsDropped).
  void ClaimedSlotLost(const std::string& slot);

  // How long a granted voucher promises that no slot is claimed here.
  static constexpr std::chrono::milliseconds kPromise{3000};
  // A keep-alive unanswered for this long past its time makes this
  // instance ask for vouchers.
  static constexpr std::chrono::milliseconds kAskAfter{250};
  // Answers a member that asks for a voucher; `known` is this instance's
  // last view of the members. Empty when granted (and promised), else why
  // not.
  std::string Vouch(const VouchAsk& ask, const std::set<std::string>& known);
  // Until when this instance has promised to claim nothing.
  EtcdClock::time_point PromisedUntil() const;
  uint64_t VouchersGiven() const { return vouchersGiven_.load(std::memory_order_relaxed); }
  // Whether this instance should ask for vouchers: its fence follows its
  // lease, it is not alone, and the keep-alive due at *since has had no
  // answer for kAskAfter.
  bool Unanswered(EtcdClock::time_point* since) const;
  // Vouchers let this instance relay until `until`: the fence moves on.
  void Vouched(EtcdClock::time_point until);
  // Whether the fence is open now only thanks to vouchers.
  bool OnVouchers() const;
  // The margin kept before the end of what the lease or a voucher covers.
  std::chrono::milliseconds Margin() const { return opts_.safetyMargin; }

  // Marks the own slot as restarting (see SlotRestarting), then stops the
  // thread and revokes the lease: the member record and the slots go at
  // once, so that the next start finds the slot free.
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
  // Sets the fence from the current lease, when it is armed.
  void refreshFence() ABSL_LOCKS_EXCLUDED(mu_);
  void refreshFenceLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops every claimed slot (the lease that held them is gone).
  void dropClaimed();
  // ClaimSlot, once no promise stands in the way.
  Err claimSlot(const std::string& slot, bool* won);
  // When the last keep-alive etcd answered was sent.
  EtcdClock::time_point answeredLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  EtcdClient* const client_;
  const EtcdKeys keys_;
  const EtcdMembershipOptions opts_;
  const MemberRecord own_;

  mutable absl::Mutex mu_;
  std::shared_ptr<EtcdLease> lease_ ABSL_GUARDED_BY(mu_);
  bool slotHeld_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool wake_ ABSL_GUARDED_BY(mu_) = false;
  // The fence follows the lease (off while a lost lease is replaced).
  bool armed_ ABSL_GUARDED_BY(mu_) = false;
  bool alone_ ABSL_GUARDED_BY(mu_) = false;
  // The own slot was found another instance's and dropped.
  bool ownDropped_ ABSL_GUARDED_BY(mu_) = false;
  std::set<std::string> claimed_ ABSL_GUARDED_BY(mu_);
  // Vouchers: given (no claim before promisedUntil_; claims in flight),
  // and received (the fence may go up to vouchedUntil_).
  EtcdClock::time_point promisedUntil_ ABSL_GUARDED_BY(mu_);
  int claiming_ ABSL_GUARDED_BY(mu_) = 0;
  EtcdClock::time_point vouchedUntil_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> vouchersGiven_{0};
  ServingFence fence_;
  std::thread thread_;
};

}  // namespace quovel::proxy
