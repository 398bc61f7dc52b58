/*
 * Watches the member and slot keys in etcd and claims for this instance the slots whose key
 * disappears. The watch callbacks just update the maps under mu_ and queue freed slots in lost_,
 * or in deferred_ when their owner is restarting. The claimer's thread drains both and makes the
 * etcd calls without the lock. It also rebuilds the maps and both watches when a watch reports
 * compaction. The same events keep the routes and the watchdog current.
 */
#include "proxy/etcd_slot_claimer.h"

#include <pthread.h>

#include <absl/time/time.h>

#include "base/log.h"
#include "base/text.h"

namespace quovel::proxy {
namespace {

// Applies to each read by itself, so the two reads in rewatch() can hold up the thread for about
// 10 s.
constexpr auto kRead = std::chrono::seconds(5);
// Between tries to read the prefixes, and the longest sleep.
constexpr auto kClaimRetry = std::chrono::seconds(1);

}  // namespace

EtcdSlotClaimer::EtcdSlotClaimer(EtcdClient* client, EtcdKeys keys, EtcdMembership* member,
                                 EtcdSlotClaimerOptions opts)
    : client_(client), keys_(std::move(keys)), member_(member), opts_(std::move(opts)) {}

EtcdSlotClaimer::~EtcdSlotClaimer() { Stop(); }

std::unique_ptr<EtcdSlotClaimer> EtcdSlotClaimer::Start(EtcdClient* client,
                                                        const EtcdKeys& keys,
                                                        EtcdMembership* member,
                                                        EtcdSlotClaimerOptions opts) {
  std::unique_ptr<EtcdSlotClaimer> c(new EtcdSlotClaimer(client, keys, member, std::move(opts)));
  // The thread uses a raw pointer, which stays valid because the destructor joins through Stop().
  c->thread_ = std::thread([p = c.get()] {
    pthread_setname_np(pthread_self(), "etcd-claimer");
    p->run();
  });
  return c;
}

void EtcdSlotClaimer::Stop() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
  }
  // The join comes first because the thread replaces members_ and slots_ in rewatch(). A second
  // Stop() finds nothing to join.
  if (thread_.joinable()) thread_.join();
  if (members_) members_->Stop();
  if (slots_) slots_->Stop();
}

void EtcdSlotClaimer::noteMembers() {
  member_->SetAlone(others_.empty());
  if (opts_.watchdog) opts_.watchdog->SetMembers(peers_);
}

// Needs mu_. A deleted member, or one whose record does not decode, leaves peers_, so the watchdog
// is not given it. An undecodable one still counts in others_, so this instance does not take
// itself for alone.
void EtcdSlotClaimer::noteMember(const std::string& id, const EtcdKeyValue* kv) {
  MemberRecord rec;
  if (!kv || !DecodeMemberRecord(kv->value, &rec).empty()) {
    peers_.erase(id);
    return;
  }
  PeerWatchdog::Member& m = peers_[id];
  m.peer = rec.peer;
  m.boot = rec.boot;
  m.lease = kv->lease;
}

bool EtcdSlotClaimer::rewatch() {
  if (members_) members_->Stop();
  if (slots_) slots_->Stop();
  EtcdRangeResult m, s;
  if (client_->RangePrefix(keys_.Members(), &m, EtcdDeadlineIn(kRead)) ||
      client_->RangePrefix(keys_.Slots(), &s, EtcdDeadlineIn(kRead))) {
    return false;
  }
  {
    absl::MutexLock l(&mu_);
    others_.clear();
    peers_.clear();
    for (const EtcdKeyValue& kv : m.kvs) {
      std::string id = kv.key.substr(keys_.Members().size());
      if (id == member_->Id()) continue;
      noteMember(id, &kv);
      others_.insert(std::move(id));
    }
    noteMembers();
    slotValues_.clear();
    for (const EtcdKeyValue& kv : s.kvs) {
      slotValues_[kv.key.substr(keys_.Slots().size())] = kv.value;
    }
    // The routes get this instance's own member record too, unlike others_ and peers_.
    if (opts_.routes) {
      std::map<std::string, std::string> records;
      for (const EtcdKeyValue& kv : m.kvs) {
        records[kv.key.substr(keys_.Members().size())] = kv.value;
      }
      opts_.routes->ResetMembers(records);
      opts_.routes->ResetSlots(slotValues_);
    }
  }
  auto start = [this](const std::string& prefix, int64_t rev, std::unique_ptr<EtcdWatch>* out) {
    EtcdWatchOptions wo;
    wo.prefix = prefix;
    // The watch begins just after the snapshot: a read at revision 40 is followed from 41, so no
    // change between the two is missed or applied twice.
    wo.startRevision = rev + 1;
    wo.onEvents = [this](std::vector<EtcdEvent> events) { onEvents(events); };
    wo.onCompacted = [this](int64_t) {
      // Just leaves a flag, since rewatch() stops and replaces the very watch that is calling. The
      // thread's wait does not wake for it, so an idle thread sees it within kClaimRetry.
      absl::MutexLock l(&mu_);
      rewatch_ = true;
    };
    return EtcdWatch::Start(client_, std::move(wo), out);
  };
  // If the second watch fails to start, the first keeps running until the next rewatch() stops it.
  if (start(keys_.Members(), m.revision, &members_) || start(keys_.Slots(), s.revision, &slots_)) {
    return false;
  }
  return true;
}

void EtcdSlotClaimer::onEvents(const std::vector<EtcdEvent>& events) {
  absl::MutexLock l(&mu_);
  bool membersChanged = false;
  for (const EtcdEvent& ev : events) {
    const std::string& key = ev.kv.key;
    const bool put = ev.type == EtcdEvent::Type::kPut;
    if (key.compare(0, keys_.Members().size(), keys_.Members()) == 0) {
      std::string id = key.substr(keys_.Members().size());
      if (opts_.routes) opts_.routes->MemberChanged(id, put ? &ev.kv.value : nullptr);
      if (id == member_->Id()) continue;
      if (put) {
        others_.insert(id);
      } else {
        others_.erase(id);
      }
      noteMember(id, put ? &ev.kv : nullptr);
      membersChanged = true;
      continue;
    }
    if (key.compare(0, keys_.Slots().size(), keys_.Slots()) != 0) continue;
    std::string slot = key.substr(keys_.Slots().size());
    if (opts_.routes) opts_.routes->SlotChanged(slot, put ? &ev.kv.value : nullptr);
    if (put) {
      slotValues_[slot] = ev.kv.value;
      // The slot was taken again within its grace, so the delayed claim is called off.
      deferred_.erase(slot);
      continue;
    }
    // The delete event is not read for a value, so the former owner and the restart mark come from
    // the last value seen.
    std::string last;
    auto it = slotValues_.find(slot);
    if (it != slotValues_.end()) {
      last = it->second;
      slotValues_.erase(it);
    }
    const std::string owner = SlotOwner(last);
    if (slot == member_->Slot() || owner == member_->Id()) continue;
    if (SlotRestarting(last)) {
      // With a grace of 20 s, a slot freed at second 100 is claimed at second 120 at the earliest,
      // unless a put comes first.
      deferred_[slot] = {EtcdClock::now() + opts_.restartGrace, owner};
    } else {
      lost_.emplace_back(slot, owner);
    }
  }
  if (membersChanged) noteMembers();
}

void EtcdSlotClaimer::claim(const std::string& slot, const std::string& owner) {
  if (opts_.hasSessions && !opts_.hasSessions(slot)) return;
  const std::string from = owner.empty() ? "" : " of instance " + owner;
  bool won = false;
  // Every instance tries at once; a failed call is tried again while the
  // slot may still be free.
  for (int tries = 0; tries < 5; ++tries) {
    // A member that vouched for another claims nothing until its promise
    // has passed: the instance it vouched for may still relay until then
    // (and takes its own slot back meanwhile when it reaches etcd again).
    if (!waitPromises(slot)) return;
    Err e = member_->ClaimSlot(slot, &won);
    // An answer without an error is final, won or not. Failed calls alone are repeated, five tries
    // in all.
    if (!e) break;
    log::Print("etcd: cannot claim public address " + slot + from + " (" + e.Text() + ")" +
               (tries < 4 ? "; trying again" : ""));
    std::this_thread::sleep_for(kClaimRetry);
    absl::MutexLock l(&mu_);
    if (stopping_) return;
  }
  if (!won) {
    log::Print("etcd: public address " + slot + from + " was claimed by another instance");
    return;
  }
  log::Print("etcd: claimed public address " + slot + from + ", whose lease is gone");
  if (opts_.onWon) opts_.onWon(slot, owner);
}

// Returns false only when stopping. The promise is read again after each wait because it may have
// been extended: if 5 s become 8 s meanwhile, a second wait of about 3 s follows.
bool EtcdSlotClaimer::waitPromises(const std::string& slot) {
  bool told = false;
  for (;;) {
    const auto until = member_->PromisedUntil();
    const auto now = EtcdClock::now();
    if (now >= until) return true;
    if (!told) {
      told = true;
      log::Print("etcd: public address " + slot +
                 " is free, but this instance vouched for another one: claiming it in " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
                 " ms at the earliest");
    }
    absl::MutexLock l(&mu_);
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(until - now));
    if (stopping_) return false;
  }
}

void EtcdSlotClaimer::run() {
  for (;;) {
    std::vector<std::pair<std::string, std::string>> now;
    bool again = false;
    {
      absl::MutexLock l(&mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || !lost_.empty();
      };
      if (!ready() && !rewatch_) {
        mu_.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(kClaimRetry));
      }
      if (stopping_) return;
      again = rewatch_;
      rewatch_ = false;
      // Moved out under the lock and claimed after it is released, since claim() takes mu_ itself
      // and may block for seconds.
      while (!lost_.empty()) {
        now.push_back(std::move(lost_.front()));
        lost_.pop_front();
      }
      const auto t = EtcdClock::now();
      for (auto it = deferred_.begin(); it != deferred_.end();) {
        if (it->second.first <= t) {
          now.emplace_back(it->first, it->second.second);
          it = deferred_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (again && !rewatch()) {
      absl::MutexLock l(&mu_);
      // The flag is set again so that the next round retries. The slots already collected are
      // still claimed below, as they are no longer in either queue.
      rewatch_ = true;
      mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(kClaimRetry));
    }
    // Claims run one after another, so a slot waiting for a promise to pass delays those behind
    // it.
    for (auto& [slot, owner] : now) claim(slot, owner);
  }
}

}  // namespace quovel::proxy
