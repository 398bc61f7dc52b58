/*
 * Registers this instance in etcd under a lease and keeps hold of its slot. Join waits in start
 * for the lease, the member key and the slot key, then starts run, which registers again when the
 * lease or the slot is lost. Lease callbacks, outside calls and the thread share their state under
 * mu_, and refreshFenceLocked turns it into the time held in fence_. Slots claimed besides the own
 * one are kept in claimed_ and go with the lease they were written under. Leave marks the own slot
 * as restarting and revokes the lease.
 */
#include "proxy/etcd_membership.h"

#include <absl/time/time.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"

namespace quovel::proxy {
namespace {

// A call of the membership (not of the start's waiting).
constexpr auto kCall = std::chrono::seconds(2);
// While the lease or slot cannot be had: how often the thread tries again,
// and how often it asks for a slot another instance holds.
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kSlotRetry = std::chrono::seconds(5);
// Between looks at a key another lease holds, at start.
constexpr auto kHolderPoll = std::chrono::milliseconds(250);

std::string seconds(EtcdClock::duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

// A slot's value is the owner's id, with or without a blank and a mark after it: "a-1 restarting"
// gives "a-1". Without a blank, find returns npos and the whole value is the id.
std::string SlotOwner(const std::string& value) { return value.substr(0, value.find(' ')); }

bool SlotRestarting(const std::string& value) {
  return value.size() > SlotOwner(value).size() &&
         value.compare(SlotOwner(value).size(), std::string::npos, " restarting") == 0;
}

// Characters outside letters, digits, ".", "_" and "-" become "-", so the id holds no blank, at
// which SlotOwner would cut it. The host part stops at 40 characters, and the suffix tells
// instances on one host apart: "box" with r = 42 gives "box-0000002a".
std::string GeneratedInstanceId() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string id;
  for (const char* p = host; *p && id.size() < 40; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    id += ok ? c : '-';
  }
  if (id.empty()) id = "proxy";
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::getpid());
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", r);
  return id + suffix;
}

EtcdMembership::EtcdMembership(EtcdClient* client, EtcdKeys keys, EtcdMembershipOptions opts)
    : client_(client),
      keys_(std::move(keys)),
      opts_(std::move(opts)),
      own_(MemberRecord::Own(opts_.peer, opts_.slot, opts_.version)) {
  // An earlier run of this instance (killed, started again at once) may
  // have vouched for another one a moment ago: its promises are kept too.
  absl::MutexLock l(&mu_);
  promisedUntil_ = EtcdClock::now() + std::chrono::duration_cast<EtcdClock::duration>(kPromise);
}

EtcdMembership::~EtcdMembership() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  // Joined before lease_ is taken out, since run could otherwise put a new lease there.
  if (thread_.joinable()) thread_.join();
  std::shared_ptr<EtcdLease> old;
  {
    absl::MutexLock l(&mu_);
    old = std::move(lease_);
  }
  if (old) old->Stop();
}

Err EtcdMembership::Join(EtcdClient* client, const EtcdKeys& keys, EtcdMembershipOptions opts,
                         std::unique_ptr<EtcdMembership>* out) {
  std::unique_ptr<EtcdMembership> m(new EtcdMembership(client, keys, std::move(opts)));
  // The thread starts only after this has succeeded, so start and run never register at the same
  // time. On failure the destructor stops the lease, if one was granted, and it expires by itself.
  if (Err e = m->start(EtcdDeadlineIn(m->opts_.startWait))) return e;
  m->thread_ = std::thread(&EtcdMembership::run, m.get());
  *out = std::move(m);
  return {};
}

// Hands out a shared reference, so a caller can use the lease without mu_ even while grant
// replaces it.
std::shared_ptr<EtcdLease> EtcdMembership::lease() const {
  absl::MutexLock l(&mu_);
  return lease_;
}

std::chrono::seconds EtcdMembership::Ttl() const {
  auto l = lease();
  return l ? l->Ttl() : opts_.ttl;
}

bool EtcdMembership::HoldsSlot() const {
  absl::MutexLock l(&mu_);
  // slotHeld_ alone is not enough: it stays true while etcd is out of reach, when the lease may
  // already have run out there.
  return slotHeld_ && lease_ && !lease_->Lost() && EtcdClock::now() < lease_->SureUntil();
}

EtcdClock::time_point EtcdMembership::SureUntil() const {
  auto l = lease();
  return l ? l->SureUntil() : EtcdClock::time_point();
}

void EtcdMembership::SlotLost() {
  absl::MutexLock l(&mu_);
  if (!slotHeld_) return;
  slotHeld_ = false;
  // Wakes run at once; otherwise it could sleep for up to kSlotRetry.
  wake_ = true;
}

Err EtcdMembership::grant(EtcdDeadline deadline) {
  EtcdLeaseOptions lo;
  lo.ttl = opts_.ttl;
  lo.safetyMargin = opts_.safetyMargin;
  // Runs on the old keeper's thread, so it only sets flags and leaves the new grant to run. With
  // armed_ off, refreshFenceLocked no longer moves the fence.
  lo.onLost = [this] {
    absl::MutexLock l(&mu_);
    slotHeld_ = false;
    armed_ = false;
    wake_ = true;
  };
  lo.onRenewed = [this] { refreshFence(); };
  std::unique_ptr<EtcdLease> fresh;
  if (Err e = EtcdLease::Grant(client_, std::move(lo), deadline, &fresh)) return e;
  std::shared_ptr<EtcdLease> old;
  {
    absl::MutexLock l(&mu_);
    old = std::move(lease_);
    lease_ = std::move(fresh);
    slotHeld_ = false;
  }
  // Stop joins the old keeper's thread, whose callbacks take mu_; under the lock the two would
  // wait for each other.
  if (old) old->Stop();
  return {};
}

// Writes `key` under the current lease or finds out who holds it. One transaction puts the key if
// it is absent and reads it if not, leaving no gap between look and write. With `wait` it polls
// until the deadline, through etcd errors too; without it, a living holder is an error at once.
// `holder` is set only once another holder is known, which lets run tell a taken slot from a
// failed call.
Err EtcdMembership::acquire(const std::string& key, const std::string& value, const char* what,
                            EtcdDeadline deadline, bool wait, std::string* holder) {
  bool told = false;
  for (;;) {
    auto l = lease();
    if (!l) return Err::New("no lease");
    EtcdTxn txn;
    txn.compare.push_back(EtcdCompare::Absent(key));
    txn.onSuccess.push_back(EtcdOp::Put(key, value, l->Id()));
    txn.onFailure.push_back(EtcdOp::Get(key));
    EtcdTxnResult r;
    if (Err e = client_->Txn(txn, &r, std::min(deadline, EtcdDeadlineIn(kCall)))) {
      if (!wait || EtcdClock::now() >= deadline) return e;
      std::this_thread::sleep_for(kHolderPoll);
      continue;
    }
    if (r.succeeded) return {};
    if (r.gets.empty() || r.gets[0].kvs.empty()) continue;  // gone meanwhile
    const EtcdKeyValue& kv = r.gets[0].kvs[0];
    // The key can already hang on this lease: a put may have taken effect though its answer was
    // lost, or run may be registering again after losing only the slot.
    if (kv.lease == l->Id()) {
      if (kv.value == value) return {};
      // Ours, with an older value: write the new one.
      if (Err e = client_->Put(key, value, l->Id(), EtcdDeadlineIn(kCall))) return e;
      return {};
    }
    // Who holds it: a member record itself, or the id of the slot's owner.
    MemberRecord rec;
    std::string holderId = SlotOwner(kv.value);
    bool haveRecord = false;
    // A member key carries the holder's id in its name. A slot key carries it in its value, and
    // the owner's record has to be fetched; if that fails, haveRecord stays false and nothing is
    // taken over.
    if (key.compare(0, keys_.Members().size(), keys_.Members()) == 0) {
      holderId = key.substr(keys_.Members().size());
      haveRecord = DecodeMemberRecord(kv.value, &rec).empty();
    } else {
      EtcdKeyValue m;
      bool found = false;
      if (!client_->Get(keys_.Member(holderId), &m, &found, EtcdDeadlineIn(kCall)) && found) {
        haveRecord = DecodeMemberRecord(m.value, &rec).empty();
      }
    }
    if (holder) *holder = holderId;
    if (haveRecord && own_.IsDeadRunOfThisMachine(rec)) {
      log::Print(std::string("etcd: ") + what + " is held by instance " + holderId +
                 ", this machine's earlier run (pid " + std::to_string(rec.pid) +
                 ", gone); taking it over");
      if (key.compare(0, keys_.Slots().size(), keys_.Slots()) == 0) {
        // The other instances leave a restarting slot alone for a while:
        // they must not claim it between the revoke and the put below.
        EtcdTxn mark;
        // The mark is written only if the slot still has the value just read. holderId comes
        // without an earlier mark, so " restarting" is not added twice.
        mark.compare.push_back(EtcdCompare::Value(key, EtcdCompare::Result::kEqual, kv.value));
        mark.onSuccess.push_back(EtcdOp::Put(key, holderId + " restarting", kv.lease));
        EtcdTxnResult mr;
        if (Err e = client_->Txn(mark, &mr, EtcdDeadlineIn(kCall))) return e;
      }
      // Revoking deletes the dead run's keys now, so the next pass can find the key absent without
      // waiting for the TTL to run out.
      if (Err e = client_->LeaseRevoke(kv.lease, EtcdDeadlineIn(kCall))) return e;
      continue;
    }
    if (!wait) {
      return Err::New(std::string(what) + " is held by instance " + holderId);
    }
    const auto now = EtcdClock::now();
    if (now >= deadline) {
      return Err::New(std::string(what) + " is held by instance " + holderId +
                      (haveRecord ? " (" + (rec.host.empty() ? "" : "on " + rec.host + ", ") +
                                        "peer " + (rec.peer.empty() ? "none" : rec.peer) + ")"
                                  : "") +
                      ", whose etcd lease is still alive after " +
                      seconds(opts_.startWait) +
                      "; stop that instance, or give this one another --public-host or "
                      "--instance-id");
    }
    if (!told) {
      told = true;
      log::Print(std::string("etcd: ") + what + " is held by instance " + holderId +
                 " (lease " + LeaseIdText(kv.lease) + "); waiting up to " +
                 seconds(deadline - now) + " for its lease to expire");
    }
    std::this_thread::sleep_for(kHolderPoll);
  }
}

// The three steps share one deadline, so time spent reaching etcd is taken from the wait for a
// holder's lease to expire. The member key comes before the slot because the slot's value is only
// an id, by which others look up the member record.
Err EtcdMembership::start(EtcdDeadline deadline) {
  bool told = false;
  for (;;) {
    Err e = grant(std::min(deadline, EtcdDeadlineIn(kCall)));
    if (!e) break;
    if (EtcdClock::now() >= deadline) {
      return Err::New("cannot reach etcd (" + e.Text() + ") for " + seconds(opts_.startWait));
    }
    if (!told) {
      told = true;
      log::Print("etcd: " + e.Text() + "; trying again for up to " +
                 seconds(deadline - EtcdClock::now()));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  if (told) log::Print("etcd: reached " + client_->CurrentEndpoint());
  if (Err e = acquire(keys_.Member(opts_.id), EncodeMemberRecord(own_),
                      ("instance id " + opts_.id).c_str(), deadline, true, nullptr)) {
    return e;
  }
  if (Err e = acquire(keys_.Slot(opts_.slot), opts_.id,
                      ("public address " + opts_.slot).c_str(), deadline, true, nullptr)) {
    return e;
  }
  absl::MutexLock l(&mu_);
  slotHeld_ = true;
  // Armed only now that both keys are written; until then, renewals leave the fence alone.
  armed_ = true;
  refreshFenceLocked();
  return {};
}

void EtcdMembership::refreshFence() {
  absl::MutexLock l(&mu_);
  refreshFenceLocked();
}

// The fence is the later of the lease's own time and the vouched one: sure until 10 s and vouched
// until 12 s gives 12 s. Being alone overrides both. Call it after changing any of these, with mu_
// held.
void EtcdMembership::refreshFenceLocked() {
  if (!armed_) return;
  if (alone_) {
    fence_.Set(ServingFence::kForever);
  } else if (lease_) {
    fence_.Set(std::max(lease_->SureUntil(), vouchedUntil_).time_since_epoch().count());
  }
}

EtcdClock::time_point EtcdMembership::answeredLocked() const {
  // SureUntil is the answered keep-alive's send time + TTL - margin.
  return lease_->SureUntil() - std::chrono::duration_cast<EtcdClock::duration>(lease_->Ttl()) +
         std::chrono::duration_cast<EtcdClock::duration>(opts_.safetyMargin);
}

// Returns the reason for a refusal, or an empty string once the promise is made. The check and the
// promise share one hold of mu_ with no gap, and ClaimSlot reads promisedUntil_ and raises
// claiming_ in the same way. So either the claim sees the promise, or st.claiming shows the claim
// under way.
std::string EtcdMembership::Vouch(const VouchAsk& ask, const std::set<std::string>& known) {
  absl::MutexLock l(&mu_);
  const auto now = EtcdClock::now();
  VouchState st;
  st.self = opts_.id;
  st.stopping = stopping_;
  st.claiming = claiming_ > 0;
  st.haveLease = lease_ && !lease_->Lost();
  if (st.haveLease) {
    st.answeredMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - answeredLocked()).count();
  }
  st.known = known;
  std::string refusal = VouchRefusal(ask, st);
  if (!refusal.empty()) return refusal;
  promisedUntil_ =
      std::max(promisedUntil_, now + std::chrono::duration_cast<EtcdClock::duration>(kPromise));
  vouchersGiven_.fetch_add(1, std::memory_order_relaxed);
  return "";
}

EtcdClock::time_point EtcdMembership::PromisedUntil() const {
  absl::MutexLock l(&mu_);
  return promisedUntil_;
}

// With a TTL of 6 s and the last answered request sent at 0 s, the next is due at 2 s, and this
// turns true kAskAfter later with `since` at 2 s. On false, `since` is not written. A lost lease
// does not count, as etcd did answer then.
bool EtcdMembership::Unanswered(EtcdClock::time_point* since) const {
  absl::MutexLock l(&mu_);
  if (stopping_ || !armed_ || alone_ || !lease_ || lease_->Lost()) return false;
  // The keeper sends a keep-alive a third of the TTL after the last one.
  const auto due =
      answeredLocked() + std::chrono::duration_cast<EtcdClock::duration>(lease_->Ttl()) / 3;
  if (EtcdClock::now() < due + std::chrono::duration_cast<EtcdClock::duration>(kAskAfter)) {
    return false;
  }
  *since = due;
  return true;
}

void EtcdMembership::Vouched(EtcdClock::time_point until) {
  absl::MutexLock l(&mu_);
  // A voucher that comes in after a stop or a lost lease is dropped; kept, it would count as soon
  // as the fence is armed again.
  if (stopping_ || !armed_ || alone_) return;
  vouchedUntil_ = std::max(vouchedUntil_, until);
  refreshFenceLocked();
}

bool EtcdMembership::OnVouchers() const {
  absl::MutexLock l(&mu_);
  const auto now = EtcdClock::now();
  // True only in the gap where the lease's own time has run out and the vouched time has not.
  return armed_ && !alone_ && lease_ && now >= lease_->SureUntil() && now < vouchedUntil_;
}

// Leaving the alone state puts an armed fence back from forever to the lease or vouched time at
// once.
void EtcdMembership::SetAlone(bool alone) {
  absl::MutexLock l(&mu_);
  if (alone_ == alone) return;
  alone_ = alone;
  refreshFenceLocked();
}

// Refuses while a promise to another instance runs. The call to etcd can take up to kCall, so
// claiming_ stands in for mu_ meanwhile; it is a count because claims may overlap.
Err EtcdMembership::ClaimSlot(const std::string& slot, bool* won) {
  *won = false;
  {
    absl::MutexLock lk(&mu_);
    const auto now = EtcdClock::now();
    if (now < promisedUntil_) {
      return Err::New("this instance vouched for another one and claims nothing for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         promisedUntil_ - now)
                                         .count()) +
                      " ms");
    }
    ++claiming_;
  }
  Err e = claimSlot(slot, won);
  absl::MutexLock lk(&mu_);
  --claiming_;
  return e;
}

Err EtcdMembership::claimSlot(const std::string& slot, bool* won) {
  auto l = lease();
  // Adding a slot needs a lease that is still sure: one that might have expired could not hold the
  // new key.
  if (!l || l->Lost() || EtcdClock::now() >= l->SureUntil()) {
    return Err::New("this instance's lease is not certainly alive");
  }
  const std::string key = keys_.Slot(slot);
  EtcdTxn txn;
  txn.compare.push_back(EtcdCompare::Absent(key));
  txn.onSuccess.push_back(EtcdOp::Put(key, opts_.id, l->Id()));
  EtcdTxnResult r;
  if (Err e = client_->Txn(txn, &r, EtcdDeadlineIn(kCall))) return e;
  // Another instance holds the slot. That is no error: the caller learns it from `won`, still
  // false.
  if (!r.succeeded) return {};
  absl::MutexLock lk(&mu_);
  // A lease replaced meanwhile took the claim with it.
  if (lease_ != l || l->Lost()) return {};
  claimed_.insert(slot);
  *won = true;
  return {};
}

bool EtcdMembership::HoldsClaimed(const std::string& slot) const {
  absl::MutexLock l(&mu_);
  return claimed_.count(slot) > 0;
}

std::vector<std::string> EtcdMembership::ClaimedSlots() const {
  absl::MutexLock l(&mu_);
  return {claimed_.begin(), claimed_.end()};
}

void EtcdMembership::ClaimedSlotLost(const std::string& slot) {
  {
    absl::MutexLock l(&mu_);
    // A slot that dropClaimed has already removed is not reported a second time.
    if (!claimed_.erase(slot)) return;
  }
  log::Print("etcd: public address " + slot + " is no longer this instance's in etcd");
  // Called without mu_, so the callback can use methods such as HoldsClaimed that take it.
  if (opts_.onSlotsDropped) opts_.onSlotsDropped({slot});
}

void EtcdMembership::dropClaimed() {
  std::vector<std::string> dropped;
  {
    absl::MutexLock l(&mu_);
    dropped.assign(claimed_.begin(), claimed_.end());
    claimed_.clear();
  }
  if (dropped.empty()) return;
  for (const std::string& s : dropped) {
    log::Print("etcd: public address " + s +
               " was claimed with the lease that is gone: its sessions stop here");
  }
  if (opts_.onSlotsDropped) opts_.onSlotsDropped(dropped);
}

// Each pass registers in the order lease, member key, slot, and a failure goes back to the wait.
// While the slot is held, the wait ends on a wake or after kSlotRetry, and the pass goes no
// further if the lease is not lost.
void EtcdMembership::run() {
  std::string heldBy;  // the other instance that holds our slot, as last told
  auto nextTry = EtcdClock::now();
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || wake_; };
      const auto now = EtcdClock::now();
      if (!ready() && (slotHeld_ || now < nextTry)) {
        mu_.AwaitWithTimeout(absl::Condition(&ready),
                             absl::FromChrono(slotHeld_ ? EtcdClock::duration(kSlotRetry)
                                                        : nextTry - now));
      }
      if (stopping_) return;
      wake_ = false;
      if (slotHeld_ && lease_ && !lease_->Lost()) continue;
    }
    // Set before the calls, so each early `continue` below keeps a pause. A call that used up its
    // 2 s has outlasted it, and the next pass starts at once.
    nextTry = EtcdClock::now() + kRetryPause;
    auto l = lease();
    if (!l || l->Lost()) {
      // Done before the grant, so that only claims of the lost lease are dropped, not those made
      // under the new one.
      dropClaimed();
      if (Err e = grant(EtcdDeadlineIn(kCall))) continue;
      l = lease();
      log::Print("etcd: new lease " + LeaseIdText(l->Id()) + " granted; registering again");
    }
    if (Err e = acquire(keys_.Member(opts_.id), EncodeMemberRecord(own_),
                        ("instance id " + opts_.id).c_str(), EtcdDeadlineIn(kCall), false,
                        nullptr)) {
      continue;
    }
    std::string holder;
    Err e = acquire(keys_.Slot(opts_.slot), opts_.id, ("public address " + opts_.slot).c_str(),
                    EtcdDeadlineIn(kCall), false, &holder);
    if (!e) {
      {
        absl::MutexLock lk(&mu_);
        slotHeld_ = true;
        armed_ = true;
        ownDropped_ = false;
        refreshFenceLocked();
      }
      log::Print("etcd: public address " + opts_.slot + " is this instance's again (lease " +
                 LeaseIdText(l->Id()) + ")");
      heldBy.clear();
      continue;
    }
    if (!holder.empty()) {
      bool drop = false;
      {
        absl::MutexLock lk(&mu_);
        // ownDropped_ limits the callback to once per loss, although this pass repeats while
        // another instance holds the slot.
        drop = !ownDropped_;
        ownDropped_ = true;
        armed_ = true;
        refreshFenceLocked();
      }
      if (drop && opts_.onSlotsDropped) opts_.onSlotsDropped({opts_.slot});
    }
    if (!holder.empty() && holder != heldBy) {
      heldBy = holder;
      log::Print("etcd: public address " + opts_.slot + " is now held by instance " + holder +
                 ": this instance opens no new sessions until it is free again");
    }
    // A slot someone holds is asked for every 5 s; after an etcd error the next try comes in 1 s.
    nextTry = EtcdClock::now() + (holder.empty() ? EtcdClock::duration(kRetryPause)
                                                 : EtcdClock::duration(kSlotRetry));
  }
}

// armed_ is cleared before the fence goes to 0, because the lease's keeper runs on until Revoke
// and a renewal would otherwise raise the fence again. run is joined before the mark is written,
// so it cannot register the slot once more.
Err EtcdMembership::Leave(EtcdDeadline deadline) {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
    slotHeld_ = false;
    armed_ = false;
  }
  fence_.Set(0);
  if (thread_.joinable()) thread_.join();
  auto l = lease();
  if (!l) return {};
  // The sessions of the own slot stay in etcd for the next start: the
  // other instances leave the slot to it for a while.
  const std::string key = keys_.Slot(opts_.slot);
  EtcdTxn mark;
  // Only a slot that still carries this instance's id is marked, never one that another instance
  // has taken.
  mark.compare.push_back(EtcdCompare::Value(key, EtcdCompare::Result::kEqual, opts_.id));
  mark.onSuccess.push_back(EtcdOp::Put(key, opts_.id + " restarting", l->Id()));
  EtcdTxnResult mr;
  if (Err e = client_->Txn(mark, &mr, std::min(deadline, EtcdDeadlineIn(kCall)))) {
    // Not marked: the other instances may claim the slot at once.
  }
  // The slot key hangs on this lease and goes with it, so the mark is the last value it had.
  // Claimed slots go the same way.
  return l->Revoke(deadline);
}

}  // namespace quovel::proxy
