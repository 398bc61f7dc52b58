/*
 * Mirrors this proxy's sessions in etcd. Open joins the fleet, Load reads the slot's records and
 * starts the watch that feeds routes_, and Start runs the one writer thread. Add only queues a
 * change under mu_; run batches the queue into transactions that succeed only while the slot keys
 * hold this instance's id and each record is as stored_ remembers it. The membership, the claimer
 * and the watchdog call back in to drop slots, take over others' or revoke dead leases. Stop must
 * end the writer before it leaves the fleet, because the last writes still need the slot.
 */
#include "proxy/etcd_session_store.h"

#include <pthread.h>

#include <absl/time/time.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace quovel::proxy {
namespace {

// Reads of the whole prefix (at start, at a stop, after a compaction).
constexpr auto kReadDeadline = std::chrono::seconds(10);
// The longest the writer sleeps without work (it also restarts a watch
// that a compaction ended).
constexpr auto kIdleWake = std::chrono::seconds(1);

std::string since(EtcdClock::duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// The same session in etcd: a record of `slot` with the same token hash.
bool sameSession(const std::string& a, const std::string& b, const std::string& slot) {
  // The token hash tells one session on a port from the next. A record without one matches
  // nothing, so a malformed record is never adopted as ours.
  const std::string h = RecordField(a, "sha256");
  return !h.empty() && h == RecordField(b, "sha256") && RecordField(a, "slot") == slot &&
         RecordField(b, "slot") == slot;
}

}  // namespace

EtcdSessionStore::EtcdSessionStore(EtcdStoreOptions opts, std::unique_ptr<EtcdClient> client)
    : opts_(std::move(opts)),
      keys_(opts_.prefix),
      slot_(opts_.member.slot),
      slotKey_(keys_.Slot(opts_.member.slot)),
      where_("etcd " + opts_.prefix + " (public address " + opts_.member.slot + ")"),
      client_(std::move(client)),
      routes_(opts_.member.id, opts_.member.slot) {}

EtcdSessionStore::~EtcdSessionStore() { Stop(); }

Err EtcdSessionStore::Open(EtcdStoreOptions opts, std::unique_ptr<EtcdSessionStore>* out) {
  std::unique_ptr<EtcdClient> client;
  if (Err e = EtcdClient::Create(opts.client, &client)) return e;
  std::unique_ptr<EtcdSessionStore> s(new EtcdSessionStore(std::move(opts), std::move(client)));
  EtcdMembershipOptions mo = s->opts_.member;
  // The raw pointer stays good when the unique_ptr is moved to *out, and the store owns the
  // membership that calls it.
  mo.onSlotsDropped = [p = s.get()](const std::vector<std::string>& slots) {
    p->slotsDropped(slots);
  };
  // On failure the store is destroyed when member_ may still be unset, hence the null check in
  // Stop.
  if (Err e = EtcdMembership::Join(s->client_.get(), s->keys_, std::move(mo), &s->member_)) {
    return e;
  }
  log::Print("etcd: instance " + s->member_->Id() + " holds public address " + s->slot_ +
             " (prefix " + s->opts_.prefix + ", lease TTL " +
             FormatDuration(s->member_->Ttl()) + ", through " + s->client_->CurrentEndpoint() +
             ")");
  *out = std::move(s);
  return {};
}

Err EtcdSessionStore::Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad) {
  EtcdRangeResult all;
  if (Err e = client_->RangePrefix(keys_.Sessions(), &all, EtcdDeadlineIn(kReadDeadline))) {
    return e;
  }
  {
    absl::MutexLock l(&mu_);
    takeRecords(all, slot_, opts_.bind, good, bad);
  }
  // The same snapshot seeds the routes and the watch, so a change made after the read still
  // arrives as an event.
  return watchFleet(all);
}

void EtcdSessionStore::takeRecords(const EtcdRangeResult& all, const std::string& slot,
                                   const net::UDPAddr& bind, std::vector<StoredSession>* good,
                                   std::vector<BadRow>* bad) {
  for (const EtcdKeyValue& kv : all.kvs) {
    const int port = keys_.SessionPort(kv.key);
    if (port < 0 || RecordField(kv.value, "slot") != slot) continue;
    StoredSession s;
    std::string recSlot;
    // Remembered even when the record turns out unusable: Apply deletes only ports found in
    // stored_, so a bad row could not be removed otherwise.
    stored_[port] = kv.value;
    // A port missing from slotOf_ belongs to the own slot, so only claimed slots are noted.
    if (slot != slot_) slotOf_[port] = slot;
    std::string why = DecodeSessionRecord(kv.value, port, &s, &recSlot);
    if (!why.empty()) {
      bad->push_back(BadRow{port, why});
      continue;
    }
    s.bind = bind;  // the port comes from s.port
    rows_[port] = s;
    good->push_back(std::move(s));
  }
}

Err EtcdSessionStore::watchFleet(const EtcdRangeResult& all) {
  std::unordered_map<int, std::string> slots;
  for (const EtcdKeyValue& kv : all.kvs) {
    const int port = keys_.SessionPort(kv.key);
    if (port >= 0) slots[port] = RecordField(kv.value, "slot");
  }
  routes_.ResetSessions(std::move(slots));
  EtcdWatchOptions wo;
  wo.prefix = keys_.Sessions();
  // The snapshot already holds everything up to its revision: read at 100, the watch starts at
  // 101, so no change is missed or seen twice.
  wo.startRevision = all.revision + 1;
  wo.onEvents = [this](std::vector<EtcdEvent> events) {
    for (const EtcdEvent& ev : events) {
      const int port = keys_.SessionPort(ev.kv.key);
      if (port < 0) continue;
      routes_.SessionChanged(
          port, ev.type == EtcdEvent::Type::kPut ? RecordField(ev.kv.value, "slot") : "");
    }
  };
  // Only a flag is set, because starting again calls Stop on this very watch; the writer does that
  // through rewatch.
  wo.onCompacted = [this](int64_t) { rewatch_.store(true, std::memory_order_release); };
  if (watch_) watch_->Stop();
  return EtcdWatch::Start(client_.get(), std::move(wo), &watch_);
}

Err EtcdSessionStore::rewatch() {
  EtcdRangeResult all;
  if (Err e = client_->RangePrefix(keys_.Sessions(), &all, EtcdDeadlineIn(kReadDeadline))) {
    return e;
  }
  return watchFleet(all);
}

bool EtcdSessionStore::PortHeldElsewhere(int port) const { return routes_.PortHeld(port); }

std::chrono::milliseconds EtcdSessionStore::ActivityEvery(
    std::chrono::milliseconds idleTimeout) const {
  using std::chrono::milliseconds;
  // Half the idle timeout, kept within 1 second and 5 minutes: 60 s gives 30 s, 1 s gives 1 s, and
  // an hour gives 5 minutes. Without a timeout the result is 0.
  if (idleTimeout.count() <= 0) return milliseconds(0);
  return std::clamp<milliseconds>(idleTimeout / 2, std::chrono::seconds(1),
                                  std::chrono::minutes(5));
}

// Writes the batch as one transaction, so either every op is applied or none. On a failed guard,
// the values read back sort each op into adopt, to be tried again from the text given there, or
// notOurs, to be given up; a lost slot ends the call before this sorting.
EtcdSessionStore::Outcome EtcdSessionStore::write(const std::vector<Op>& ops) {
  Outcome o;
  EtcdTxn t;
  // Every slot of the batch must still be this instance's.
  std::vector<std::string> slots;
  for (const Op& op : ops) {
    if (std::find(slots.begin(), slots.end(), op.slot) == slots.end()) slots.push_back(op.slot);
  }
  if (slots.empty()) slots.push_back(slot_);
  for (const std::string& sl : slots) {
    t.compare.push_back(
        EtcdCompare::Value(keys_.Slot(sl), EtcdCompare::Result::kEqual, member_->Id()));
    // The reads on failure come back in this order, slots first and ops after them; the indexes
    // into r.gets below rely on it.
    t.onFailure.push_back(EtcdOp::Get(keys_.Slot(sl)));
  }
  for (const Op& op : ops) {
    std::string key = keys_.Session(op.port);
    // No expected text means the key must not exist, so a new session cannot overwrite a record
    // that another instance put on the same port.
    t.compare.push_back(op.expect.empty()
                            ? EtcdCompare::Absent(key)
                            : EtcdCompare::Value(key, EtcdCompare::Result::kEqual, op.expect));
    t.onSuccess.push_back(op.change.remove ? EtcdOp::Delete(key) : EtcdOp::Put(key, op.change.text));
    t.onFailure.push_back(EtcdOp::Get(std::move(key)));
  }
  EtcdTxnResult r;
  // A member that stops answering fails the call at once (its outcome
  // unknown); the next try goes to another member, and the guards sort out
  // what the first one may have written.
  const EtcdDeadline deadline = EtcdDeadlineIn(kWriteDeadline);
  for (;;) {
    o.err = client_->Txn(t, &r, deadline);
    if (!o.err) break;
    if (EtcdClock::now() + std::chrono::milliseconds(50) >= deadline) return o;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r.succeeded) {
    for (size_t i = 0; i < ops.size(); ++i) o.done.push_back(i);
    return o;
  }
  // Without one answer per read, nothing can be matched to its op. The batch then counts as a lost
  // own slot, which makes run ask the membership to claim it again.
  if (r.gets.size() != ops.size() + slots.size()) {
    o.slotLost = true;
    o.ownSlotLost = true;
    o.lostSlot = slot_;
    return o;
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    if (r.gets[k].kvs.empty() || r.gets[k].kvs[0].value != member_->Id()) {
      o.slotLost = true;
      o.ownSlotLost = o.ownSlotLost || slots[k] == slot_;
      if (o.lostSlot.empty() || slots[k] == slot_) o.lostSlot = slots[k];
    }
  }
  if (o.slotLost) return o;
  // Which guard failed, op by op.
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::vector<EtcdKeyValue>& kvs = r.gets[i + slots.size()].kvs;
    const std::string* now = kvs.empty() ? nullptr : &kvs[0].value;
    if (!now) {
      if (op.expect.empty()) {
        o.adopt.emplace_back(i, "");  // its guard held: written with the rest
      } else {
        o.notOurs.push_back(i);  // gone: nothing to update or delete
      }
      continue;
    }
    if (*now == op.expect) {
      o.adopt.emplace_back(i, op.expect);
      continue;
    }
    // Example: a first try creates the record but its answer is lost. The next try finds the key
    // present where it expected none; the token hash in it equals that of the text being written,
    // so the record is taken as ours and its current text becomes the new expectation.
    const std::string& mine = op.change.remove ? op.expect : op.change.text;
    if (sameSession(*now, mine.empty() ? op.expect : mine, op.slot)) {
      o.adopt.emplace_back(i, *now);  // ours, as an earlier write left it
    } else {
      o.notOurs.push_back(i);
    }
  }
  return o;
}

// Run by the writer while it is failing with nothing queued, since otherwise no write would show
// that etcd is back.
Err EtcdSessionStore::probe() {
  EtcdKeyValue kv;
  bool found = false;
  if (Err e = client_->Get(slotKey_, &kv, &found, EtcdDeadlineIn(kWriteDeadline))) return e;
  if (!found || kv.value != member_->Id()) {
    member_->SlotLost();
    return Err::New("public address " + slot_ + " is not this instance's in etcd");
  }
  return {};
}

// Deletes at once on the caller's thread, past the queue. Other kinds of change and ports without
// a known record are skipped. After an error the earlier batches stay deleted, and stored_ shows
// that, so a repeated call goes on with the rest.
Err EtcdSessionStore::Apply(const std::vector<StateChange>& changes) {
  std::vector<Op> ops;
  {
    absl::MutexLock l(&mu_);
    for (const StateChange& c : changes) {
      if (c.kind != StateChange::Kind::kDelete) continue;
      auto it = stored_.find(static_cast<int>(c.port));
      if (it == stored_.end()) continue;
      Op op;
      op.port = static_cast<int>(c.port);
      op.slot = slotOf(op.port);
      op.change.remove = true;
      op.expect = it->second;
      ops.push_back(std::move(op));
    }
  }
  for (size_t at = 0; at < ops.size(); at += kMaxPerTxn) {
    std::vector<Op> part(ops.begin() + static_cast<long>(at),
                         ops.begin() + static_cast<long>(std::min(ops.size(), at + kMaxPerTxn)));
    Outcome o = write(part);
    if (o.err) return o.err;
    if (o.slotLost) {
      return Err::New("public address " + o.lostSlot + " is not this instance's in etcd");
    }
    absl::MutexLock l(&mu_);
    for (size_t i : o.done) stored_.erase(part[i].port);
    for (size_t i : o.notOurs) stored_.erase(part[i].port);
    if (!o.adopt.empty()) return Err::New("etcd: records changed while they were deleted");
  }
  return {};
}

void EtcdSessionStore::Start() {
  {
    absl::MutexLock l(&mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "etcd-writer");
    run();
  });
}

void EtcdSessionStore::queue(int port, Pending p) {
  auto it = pending_.find(port);
  // A session saved and ended before the writer got to it thus costs no write. While its write is
  // in flight the removal has to be queued, because the record may be about to appear.
  if (p.remove && !stored_.count(port) && !inflight_.count(port)) {
    // Never written, nor being written: nothing in etcd to delete.
    if (it != pending_.end()) pending_.erase(it);
    return;
  }
  if (it == pending_.end()) {
    pending_.emplace(port, std::move(p));
  } else {
    it->second = std::move(p);  // a whole record, or the removal: the later wins
  }
}

void EtcdSessionStore::add(const StateChange& c) {
  // Counts every change, even one that leads to no write; Flush waits for tried_ to reach the
  // count.
  ++queued_;
  const int port = static_cast<int>(c.port);
  switch (c.kind) {
    case StateChange::Kind::kSave: {
      slotOf_.erase(port);  // a new session is the own slot's
      rows_[port] = c.row;
      newSaves_[port] = NewSave{};
      queue(port, Pending{false, encode(c.row)});
      return;
    }
    case StateChange::Kind::kDelete: {
      rows_.erase(port);
      auto ns = newSaves_.find(port);
      if (ns != newSaves_.end() && ns->second.settled) newSaves_.erase(ns);
      queue(port, Pending{true, ""});
      return;
    }
    case StateChange::Kind::kQuovelAddr:
    case StateChange::Kind::kLastActive: {
      auto it = rows_.find(port);
      // A late update must not bring the record of an ended session back.
      if (it == rows_.end()) return;  // ended
      if (c.kind == StateChange::Kind::kQuovelAddr) {
        // Only the fields of this change are taken over, but the whole record is encoded, since a
        // queued entry replaces the one before it.
        it->second.quovelAddr = c.row.quovelAddr;
        it->second.quovelLocal = c.row.quovelLocal;
      } else {
        it->second.lastActiveMs = c.row.lastActiveMs;
      }
      queue(port, Pending{false, encode(it->second)});
      return;
    }
  }
}

void EtcdSessionStore::Add(StateChange c) {
  absl::MutexLock l(&mu_);
  if (closed_) return;
  add(c);
}

void EtcdSessionStore::Add(std::vector<StateChange> cs) {
  if (cs.empty()) return;
  absl::MutexLock l(&mu_);
  if (closed_) return;
  for (const StateChange& c : cs) add(c);
}

// Needs mu_ held. The outcome and the callback of AfterSave may come in either order: whichever is
// first waits in newSaves_ for the other. The callback is handed back to be run after mu_ is
// released, because it may call into the store, and the mutex cannot be locked twice by one
// thread.
std::function<void()> EtcdSessionStore::resolve(int port, bool stored) {
  auto it = newSaves_.find(port);
  if (it == newSaves_.end() || it->second.settled) return {};
  if (it->second.done) {
    auto done = std::move(it->second.done);
    newSaves_.erase(it);
    return [done = std::move(done), stored] { done(stored); };
  }
  it->second.settled = true;
  it->second.stored = stored;
  return {};
}

void EtcdSessionStore::AfterSave(int port, std::function<void(bool stored)> done) {
  bool now = false, stored = true;
  {
    absl::MutexLock l(&mu_);
    auto it = newSaves_.find(port);
    // No entry means that nothing is waited for: the outcome has been fetched, or the port had no
    // save. After the writer's end this counts as not stored.
    if (it == newSaves_.end()) {
      now = true;
      stored = !stopped_;
    } else if (it->second.settled) {
      now = true;
      stored = it->second.stored;
      newSaves_.erase(it);
    } else if (stopped_) {
      now = true;
      stored = false;
      newSaves_.erase(it);
    } else {
      it->second.done = std::move(done);
    }
  }
  if (now) done(stored);
}

void EtcdSessionStore::Flush() {
  absl::MutexLock l(&mu_);
  // Without a writer nobody would advance tried_, and the wait would never end.
  if (!started_ || stopped_ || tried_ >= queued_) return;
  const uint64_t want = queued_;
  // Makes the writer try at once, even in the pause after a failure. The wait ends when the
  // changes have been tried, not when they are stored; Failure tells the difference.
  flushWanted_ = true;
  auto done = [this, want]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return tried_ >= want || stopped_;
  };
  mu_.Await(absl::Condition(&done));
}

std::string EtcdSessionStore::Failure() const {
  absl::MutexLock l(&mu_);
  return failing_ ? failure_ : "";
}

bool EtcdSessionStore::RefusesNewSessions(uint32_t* retryAfterSeconds, std::string* why) const {
  *retryAfterSeconds = kRetryAfterSeconds;
  {
    absl::MutexLock l(&mu_);
    if (failing_) {
      *why = "etcd: " + failure_;
      return true;
    }
  }
  if (member_->HoldsSlot()) return false;
  if (member_->SureUntil() <= EtcdClock::now()) {
    *why = "etcd: this instance's lease is not certainly alive (etcd out of reach)";
  } else {
    *why = "etcd: public address " + slot_ + " is not this instance's";
  }
  return true;
}

EtcdStatus EtcdSessionStore::Status() const {
  EtcdStatus s;
  const auto now = EtcdClock::now();
  s.sureSeconds = std::chrono::duration<double>(member_->SureUntil() - now).count();
  const bool holds = member_->HoldsSlot();
  s.vouched = member_->OnVouchers();
  s.vouchersGiven = member_->VouchersGiven();
  absl::MutexLock l(&mu_);
  s.reachable = holds && !failing_;
  s.pending = pending_.size() + inflight_.size();
  return s;
}

Err EtcdSessionStore::StoredPorts(std::vector<int64_t>* out) {
  EtcdRangeResult all;
  if (Err e = client_->RangePrefix(keys_.Sessions(), &all, EtcdDeadlineIn(kReadDeadline))) {
    return e;
  }
  std::vector<std::string> mine = member_->ClaimedSlots();
  mine.push_back(slot_);
  for (const EtcdKeyValue& kv : all.kvs) {
    const int port = keys_.SessionPort(kv.key);
    if (port >= 0 &&
        std::find(mine.begin(), mine.end(), RecordField(kv.value, "slot")) != mine.end()) {
      out->push_back(port);
    }
  }
  std::sort(out->begin(), out->end());
  return {};
}

// Needs mu_ held. The reference may point into slotOf_ and dies with the entry there, so copy it
// before anything is erased.
const std::string& EtcdSessionStore::slotOf(int port) const {
  auto it = slotOf_.find(port);
  return it == slotOf_.end() ? slot_ : it->second;
}

net::UDPAddr EtcdSessionStore::bindFor(const std::string& slot) const {
  // Behind NAT or a load balancer the ports are bound to the wildcard
  // address, and so are the claimed ones; else to the slot's address.
  if (opts_.bind.Host() != slot_) return opts_.bind;
  net::UDPAddr a;
  // An IPv6 address needs brackets before a port: 2001:db8::1 becomes [2001:db8::1]:0. Port 0 is a
  // filler, as the session's port is kept apart.
  const std::string hp = slot.find(':') != std::string::npos ? "[" + slot + "]:0" : slot + ":0";
  if (net::ResolveUDPAddr(hp, &a)) return opts_.bind;
  return a;
}

Err EtcdSessionStore::loadSlot(const std::string& slot, std::vector<StoredSession>* rows) {
  EtcdRangeResult all;
  if (Err e = client_->RangePrefix(keys_.Sessions(), &all, EtcdDeadlineIn(kReadDeadline))) {
    return e;
  }
  std::vector<BadRow> bad;
  {
    absl::MutexLock l(&mu_);
    takeRecords(all, slot, bindFor(slot), rows, &bad);
  }
  for (const BadRow& b : bad) {
    log::Print("etcd: session " + std::to_string(b.port) + " of public address " + slot +
               " skipped: " + b.why);
  }
  return {};
}

// Forgets the slots' sessions here but deletes nothing in etcd: the next owner loads the same
// records.
void EtcdSessionStore::slotsDropped(const std::vector<std::string>& slots) {
  {
    absl::MutexLock l(&mu_);
    auto dropped = [&](int port) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return std::find(slots.begin(), slots.end(), slotOf(port)) != slots.end();
    };
    std::vector<int> ports;
    for (auto& [port, row] : rows_) {
      if (dropped(port)) ports.push_back(port);
    }
    for (auto& [port, text] : stored_) {
      if (dropped(port)) ports.push_back(port);
    }
    for (auto& [port, p] : pending_) {
      if (dropped(port)) ports.push_back(port);
    }
    // Ports are gathered first because slotOf needs slotOf_ intact and erasing would upset the
    // loops above. A port listed up to three times does no harm.
    for (int port : ports) {
      rows_.erase(port);
      stored_.erase(port);
      pending_.erase(port);
      slotOf_.erase(port);
    }
  }
  // The hook runs after mu_ is released, so it may call Add.
  absl::MutexLock l(&hookMu_);
  if (hooks_.dropped) hooks_.dropped(slots);
}

void EtcdSessionStore::StopClaiming() {
  // The hooks run with hookMu_ held, so once this returns none is running, and none will start
  // unless StartClaiming sets new ones. A hook that called this itself would deadlock.
  absl::MutexLock l(&hookMu_);
  hooks_ = SlotHooks{};
}

void EtcdSessionStore::StartClaiming(SlotHooks hooks) {
  {
    absl::MutexLock l(&hookMu_);
    hooks_ = std::move(hooks);
  }
  EtcdSlotClaimerOptions co;
  co.hasSessions = [this](const std::string& slot) { return routes_.SlotHasSessions(slot); };
  co.routes = &routes_;
  co.onWon = [this](const std::string& slot, const std::string& owner) {
    std::vector<StoredSession> rows;
    for (int tries = 1;; ++tries) {
      Err e = loadSlot(slot, &rows);
      if (!e) break;
      log::Print("etcd: cannot read the sessions of public address " + slot + ": " + e.Text() +
                 (tries < 10 ? "; trying again" : ""));
      if (tries == 10 || !member_->HoldsClaimed(slot)) return;
      std::this_thread::sleep_for(kRetryEvery);
    }
    (void)owner;
    absl::MutexLock l(&hookMu_);
    if (hooks_.claimed) hooks_.claimed(slot, std::move(rows));
  };
  // A member whose process is gone while its machine is up (its peer
  // address refuses connections) need not be waited for: its lease is
  // revoked, and its slot claimed at once.
  PeerWatchdogOptions wo;
  wo.boot = MemberRecord::Own("", "", "").boot;
  wo.remote = opts_.revokeRemote;
  wo.onGone = [this](const std::string& id, int64_t lease, const std::string& peer) {
    revokeGone(id, lease, peer);
  };
  // Started before the claimer, which gets a bare pointer to it; Stop ends them in the reverse
  // order.
  watchdog_ = PeerWatchdog::Start(std::move(wo));
  co.watchdog = watchdog_.get();
  claimer_ = EtcdSlotClaimer::Start(client_.get(), keys_, member_.get(), std::move(co));
}

void EtcdSessionStore::revokeGone(const std::string& id, int64_t lease,
                                  const std::string& peer) {
  const std::string who = "instance " + id + " (peer address " + peer + ")";
  // Only the lease the member key holds now, with that peer address: a
  // member that registered again (a restart) has another lease, and its
  // new run is left alone.
  EtcdRangeResult r;
  if (Err e = client_->Range(keys_.Member(id), "", 1, 0, &r, EtcdDeadlineIn(kWriteDeadline))) {
    log::Print("etcd: " + who + " refuses connections, but its member key cannot be read (" +
               e.Text() + "); its lease is left to expire");
    return;
  }
  if (r.kvs.empty()) {
    log::Print("etcd: " + who + " refuses connections; its lease has ended already");
    return;
  }
  MemberRecord rec;
  if (r.kvs[0].lease != lease || !DecodeMemberRecord(r.kvs[0].value, &rec).empty() ||
      rec.peer != peer) {
    log::Print("etcd: " + who + " refused connections, but has registered again since; "
               "nothing revoked");
    return;
  }
  // Revoking removes the keys attached to the lease, the member record and the slots, so the slot
  // can be claimed. A run that registers between the read and this call holds another lease id and
  // is not touched.
  if (Err e = client_->LeaseRevoke(lease, EtcdDeadlineIn(kWriteDeadline))) {
    log::Print("etcd: " + who + " refuses connections; revoking its lease " +
               LeaseIdText(lease) + " failed (" + e.Text() + "); it is left to expire");
    return;
  }
  log::Print("etcd: " + who + " refuses connections, its process is gone: revoked its lease " +
             LeaseIdText(lease) + ", its public address is claimed now");
}

// Each round takes a batch under mu_, talks to etcd without it, so that Add never waits for the
// network, and takes mu_ again to book the result.
void EtcdSessionStore::run() {
  for (;;) {
    std::vector<Op> ops;
    uint64_t upTo = 0;
    bool last = false, look = false;
    {
      absl::MutexLock l(&mu_);
      // Wakes the wait early. Neither the retry time nor rewatch_ is part of it, so they are
      // noticed when the timeout runs out, within kIdleWake.
      auto work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || flushWanted_ || (!pending_.empty() && !failing_);
      };
      for (;;) {
        if (stopping_ || flushWanted_) break;
        const auto now = EtcdClock::now();
        if (failing_ && now >= retryAt_) {
          look = pending_.empty();
          break;
        }
        if (!pending_.empty() && !failing_) break;
        if (rewatch_.load(std::memory_order_acquire)) break;
        auto until = failing_ ? std::min(retryAt_, now + kIdleWake) : now + kIdleWake;
        mu_.AwaitWithTimeout(absl::Condition(&work), absl::FromChrono(until - now));
        if (!work() && !failing_) break;  // the idle wake: look at the watch
      }
      last = stopping_;
      flushWanted_ = false;
      for (auto it = pending_.begin(); it != pending_.end() && ops.size() < kMaxPerTxn;) {
        Op op;
        op.port = it->first;
        op.slot = slotOf(op.port);
        op.change = std::move(it->second);
        auto st = stored_.find(op.port);
        if (st != stored_.end()) op.expect = st->second;
        // Tells queue that a record may be on its way, so that a deletion arriving now is kept.
        inflight_.insert(op.port);
        ops.push_back(std::move(op));
        it = pending_.erase(it);
      }
      // Set only when the batch emptied the queue; with more changes than one transaction takes,
      // tried_ moves after the last batch.
      if (pending_.empty()) upTo = queued_;
    }

    // The flag is cleared before the read, so a compaction reported meanwhile sets it again
    // instead of getting lost.
    if (rewatch_.exchange(false)) {
      if (Err e = rewatch()) {
        log::Print("etcd: cannot watch the fleet's sessions again: " + e.Text());
        rewatch_.store(true);
      }
    }

    Outcome o;
    Err err;
    if (!ops.empty()) {
      o = write(ops);
      err = o.err;
      if (!err && o.slotLost) {
        if (o.ownSlotLost) member_->SlotLost();
        err = Err::New("public address " + o.lostSlot + " is not this instance's");
      }
    } else if (look) {
      err = probe();
    }

    std::vector<std::function<void()>> ready;
    std::string line;
    {
      absl::MutexLock l(&mu_);
      inflight_.clear();
      auto requeue = [&](Op& op) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        // A change that came in during the write is newer and wins over the one put back.
        if (!pending_.count(op.port)) pending_.emplace(op.port, std::move(op.change));
      };
      auto settle = [&](int port, bool stored) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        if (auto f = resolve(port, stored)) ready.push_back(std::move(f));
      };
      const auto now = EtcdClock::now();
      if (err) {
        for (Op& op : ops) {
          auto ns = newSaves_.find(op.port);
          const bool isNew = !op.change.remove && ns != newSaves_.end() && !ns->second.settled;
          // Without this entry queue would drop the deletion that follows. If the record was never
          // written, write puts that deletion in notOurs and the entry goes away.
          if (!op.change.remove && !stored_.count(op.port) && o.err) {
            // No answer: the record may be there now.
            stored_[op.port] = op.change.text;
          }
          if (isNew) {
            // Refused: its session ends, and the deletion that follows
            // takes care of a record that may have been written.
            settle(op.port, false);
            continue;
          }
          requeue(op);
        }
        if (!failing_) {
          failing_ = true;
          failingSince_ = now;
          line = "etcd: " + err.Text() +
                 "; new sessions are refused until etcd answers again (retrying every second); "
                 "open sessions go on";
        }
        failure_ = err.Text();
        retryAt_ = now + kRetryEvery;
      } else {
        for (size_t i : o.done) {
          Op& op = ops[i];
          if (op.change.remove) {
            stored_.erase(op.port);
          } else {
            stored_[op.port] = op.change.text;
            settle(op.port, true);
          }
        }
        for (size_t i : o.notOurs) {
          Op& op = ops[i];
          stored_.erase(op.port);
          if (!op.change.remove) {
            auto ns = newSaves_.find(op.port);
            if (ns != newSaves_.end() && !ns->second.settled) {
              settle(op.port, false);
            } else {
              // Without its row, later address and activity updates of this session are ignored in
              // add.
              rows_.erase(op.port);
              log::Print("etcd: the record of session " + std::to_string(op.port) +
                         " is no longer this instance's; left alone");
            }
          }
        }
        // Nothing of the batch was written; each op goes again with the text found in etcd as its
        // new expectation, empty meaning absent.
        for (auto& [i, text] : o.adopt) {
          Op& op = ops[i];
          if (text.empty()) {
            stored_.erase(op.port);
          } else {
            stored_[op.port] = text;
          }
          requeue(op);
        }
        // A round without a write or a probe, such as one that Flush woke with an empty queue,
        // proves nothing about etcd and leaves the failure standing.
        if (failing_ && (!ops.empty() || look)) {
          failing_ = false;
          failure_.clear();
          line = "etcd: answering again after " + since(now - failingSince_) +
                 "; new sessions are taken again";
        }
      }
      // Counts failed attempts too, else Flush would hang while etcd is down.
      if (upTo) tried_ = std::max(tried_, upTo);
      // While stopping, the rounds go on as long as writes succeed and changes remain; the first
      // error gives the rest up.
      if (last && (err || pending_.empty())) {
        // Nothing more is tried: every new session still waiting is refused.
        for (auto& [port, ns] : newSaves_) {
          if (!ns.settled && ns.done) {
            ready.push_back([done = std::move(ns.done)] { done(false); });
          }
        }
        newSaves_.clear();
        stopped_ = true;
        tried_ = queued_;
      }
    }
    if (!line.empty()) log::Print(line);
    for (auto& f : ready) f();
    // A claimed slot that is another's now: its sessions stop here, and
    // its changes are dropped with them.
    if (!o.err && o.slotLost && !o.ownSlotLost) member_->ClaimedSlotLost(o.lostSlot);
    if (last && ops.empty()) return;
    {
      absl::MutexLock l(&mu_);
      if (last && (err || pending_.empty())) return;
    }
  }
}

void EtcdSessionStore::Stop() {
  {
    absl::MutexLock l(&mu_);
    // A second call, such as the destructor's, returns at once.
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    if (!started_) stopped_ = true;
  }
  // The writer works off the queue first. Leave below marks the slot as restarting and revokes the
  // lease, and either would fail the guards of these writes.
  if (thread_.joinable()) thread_.join();
  {
    absl::MutexLock l(&mu_);
    stopped_ = true;
  }
  if (claimer_) claimer_->Stop();
  if (watchdog_) watchdog_->Stop();
  if (watch_) watch_->Stop();
  if (member_) {
    if (Err e = member_->Leave(EtcdDeadlineIn(kWriteDeadline))) {
      log::Print("etcd: cannot revoke the lease (" + e.Text() +
                 "); the public address is free once it expires");
    }
  }
}

}  // namespace quovel::proxy
