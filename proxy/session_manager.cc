/*
 * Admits, restores and ends relay sessions, and carries datagrams between each session's public
 * port and quovel. Open, Restore and Adopt bring sessions in by binding a port claimed from
 * range_, inserting the session in table_ and then handing it to ports_, whose callbacks deliver
 * client datagrams and the periodic tick back here. Close, DropSlot and StopKeeping take sessions
 * out and differ in what happens to the stored row and who is told. Admission runs under openMu_,
 * the changing links and addresses of a session under its own mu, and link calls and sends happen
 * after that mutex is released. Start has to succeed before Stop or StopKeeping has any effect,
 * and whichever of the two runs first turns the other into a no-op.
 */
#include "proxy/session_manager.h"

#include <grpcpp/support/status_code_enum.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "proxy/envelope.h"
#include "proxy/fd_limit.h"
#include "proxy/token.h"
#include "proxy/token_hash.h"
#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// The state directory keeps wall-clock (Unix) times, so that the time the
// proxy was down counts as idle time; the running proxy uses its steady
// clock.
int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Positive when b is the later time; fractions of a millisecond are cut off.
int64_t msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

namespace {

// Where the queue of free ports starts: somewhere in the range, so that a
// restarted proxy does not hand out at once the ports whose old Mosh
// clients may still be sending.
// How often one session request moves on in the range after finding
// ports of other proxies (PortRange::Jump).
constexpr int kMaxJumpsPerOpen = 4;

// Both ends are included: for 60000 to 60999 the remainder is 0 to 999. low must not exceed high,
// as high == low - 1 would make the divisor zero.
int randomPortIn(int low, int high) {
  std::random_device rd;
  return low + static_cast<int>(rd() % static_cast<unsigned>(high - low + 1));
}

}  // namespace

// range_ and bucket_ read cfg_, not cfg, which has been moved from by then. Members are
// initialised in the order the class declares them, so cfg_ has to stay declared ahead of both.
SessionManager::SessionManager(ManagerConfig cfg, Counters* counters)
    : cfg_(std::move(cfg)),
      counters_(counters),
      range_(cfg_.portLow, cfg_.portHigh, randomPortIn(cfg_.portLow, cfg_.portHigh)),
      bucket_(cfg_.sessionRate, cfg_.sessionBurst) {}

// After StopKeeping this does nothing, because started_ is already false; otherwise it closes the
// sessions and deletes their rows.
SessionManager::~SessionManager() { Stop(); }

// On failure started_ and storeStarted_ both stay false, so a later Stop has nothing to undo. The
// store's writer is started only once the ports are being watched.
Err SessionManager::Start() {
  using namespace std::chrono;
  milliseconds tick(1000);
  if (cfg_.idleTimeout.count() > 0) {
    // Idle sessions are looked for once per tick, so a short timeout needs a short tick: a timeout
    // of 2 s gives 500 ms, 100 ms gives the lower bound of 50 ms, and anything from 4 s up gives
    // 1000 ms.
    tick = std::clamp(cfg_.idleTimeout / 4, milliseconds(50), milliseconds(1000));
  }
  nextStats_ = Clock::now() + cfg_.statsInterval;
  fdLimit_ = FdLimit();
  // A limit of 0 or less switches off the descriptor check in openPublicPort.
  fdReserve_ = fdLimit_ > 0 ? FdReserve(fdLimit_) : 0;
  if (cfg_.store) {
    // The last activity write must stay well within the idle timeout: a
    // killed proxy's sessions look idle since the last write.
    saveEvery_ = cfg_.store->ActivityEvery(cfg_.idleTimeout);
    // Activity is saved from onTick, so an interval shorter than the tick could not be kept. Zero
    // is left alone, since it means that activity is not saved periodically.
    if (saveEvery_.count() > 0) saveEvery_ = std::max(saveEvery_, tick);
  }
  nextSave_ = Clock::now() + saveEvery_;
  if (Err e = ports_.Start(
          [this](Session& s, const uint8_t* d, size_t n, const net::UDPAddr& from) {
            onClientDatagram(s, d, n, from);
          },
          [this] { onTick(); }, tick)) {
    return e;
  }
  if (cfg_.store) {
    cfg_.store->Start();
    storeStarted_ = true;
  }
  started_ = true;
  return {};
}

// Ends the sessions for good, rows included. Close still needs ports_ to take each socket out and
// the store to queue each delete, so those two are stopped after the loop, the store last.
void SessionManager::Stop() {
  if (!started_) return;
  started_ = false;
  // Walks a copy, because Close takes sessions out of table_ on the way.
  for (auto& s : table_.Snapshot()) Close(s, "proxy shutting down", true);
  ports_.Stop();
  if (!storeStarted_) return;
  cfg_.store->Stop();  // the deletes reach the store before the process ends
  // The next start would bring back what could not be deleted.
  std::vector<int64_t> left;
  if (Err e = cfg_.store->StoredPorts(&left)) {
    log::Print("state: cannot read back " + cfg_.store->Where() + ": " + e.Text());
  } else if (!left.empty()) {
    std::string why = cfg_.store->Failure();
    log::Print("state: " + std::to_string(left.size()) + " rows of ended sessions could not be " +
               "deleted from " + cfg_.store->Where() + (why.empty() ? "" : " (" + why + ")") +
               "; the next start restores them");
  }
}

// Ends the streams on both sides but leaves the sessions in the table, with their sockets and rows
// untouched.
void SessionManager::EndStreams(const std::string& why) {
  for (auto& s : table_.Snapshot()) {
    std::shared_ptr<QuovelLink> link;
    {
      absl::MutexLock lk(&s->mu);
      // Taken out under the lock and ended after it: a link that reacts to End by calling Detach
      // needs the same mutex.
      link = std::move(s->link);
    }
    if (link) link->End(grpc::StatusCode::UNAVAILABLE, why);
    // The Mosh clients attach again, to the next run.
    endAttached(*s, grpc::StatusCode::UNAVAILABLE, why);
  }
}

// Empties the list before ending the streams, so ToClient no longer delivers to them and a second
// call finds nothing. The per-source counts are not lowered here; DetachClient does that for a
// stream whether or not it is still in the list.
void SessionManager::endAttached(Session& s, int code, const std::string& why) {
  std::vector<std::shared_ptr<ClientLink>> attached;
  {
    absl::MutexLock lk(&s.mu);
    attached = std::move(s.attached);
    // A moved-from vector is only promised to be valid, so it is emptied explicitly before the
    // session goes on using it.
    s.attached.clear();
    s.clientLink.reset();
  }
  for (auto& l : attached) l->End(code, why);
}

// The counterpart of Stop for a restart: rows stay in the store and quovel gets no close envelope.
// The result compares the live sessions with the rows read back. With sessions on ports 1, 2 and 3
// and rows for 2, 3 and 9, kept is 2, lost is 1 and stale is 1.
SessionManager::KeptSessions SessionManager::StopKeeping() {
  KeptSessions r;
  if (!started_) return r;
  started_ = false;
  // Relaying stops first, so that the activity saved next is the final one; the store is stopped
  // after that, with the batch already queued.
  ports_.Stop();
  if (storeStarted_) {
    if (saveEvery_.count() > 0) saveActivity();
    cfg_.store->Stop();
  }
  EndStreams("proxy restarting");
  std::vector<std::shared_ptr<Session>> all = table_.Snapshot();
  for (auto& s : all) {
    // Out of the table without Close: the row stays, quovel hears nothing.
    table_.Remove(*s);
    // Threads that still hold the session see from this that it is over: AttachClient then refuses
    // new streams and NoteQuovelAddr writes nothing to the store.
    s->closed = true;
    s->sock->Close().Ignore();  // closing a datagram socket cannot fail in a way that matters
  }
  if (!storeStarted_) return r;
  // What the next start will find: the file itself, not what was meant
  // to be written.
  std::vector<int64_t> stored;
  if ((r.readErr = cfg_.store->StoredPorts(&stored))) return r;
  std::unordered_set<int64_t> inFile(stored.begin(), stored.end());
  for (auto& s : all) {
    // erase returns 1 for a port that was in the set, so what is left after the loop are rows
    // without a session here, the stale ones.
    if (inFile.erase(s->port)) {
      ++r.kept;
    } else {
      ++r.lost;
    }
  }
  r.stale = inFile.size();
  r.failure = cfg_.store->Failure();
  return r;
}

// Returns why a row must not be brought back, or an empty string if it may. cfg_.store must be set
// when there is an idle timeout, because the slack is asked from it.
std::string SessionManager::restoreProblem(const StoredSession& row, int64_t nowMs) const {
  if (row.transport == Transport::kUDP && !cfg_.servesUDP) {
    return "it came over udp, which this run does not serve (no --listen)";
  }
  if (row.transport == Transport::kGRPC && !cfg_.servesGRPC) {
    return "it came over grpc, which this run does not serve (no --grpc-listen)";
  }
  if (cfg_.idleTimeout.count() > 0) {
    // If the wall clock was set back since the row was written, the difference is negative and
    // counts as no idle time.
    auto idle = std::chrono::milliseconds(std::max<int64_t>(0, nowMs - row.lastActiveMs));
    // The limit is the timeout plus the store's slack: with 60 s and 5 s, a row idle for 64 s is
    // kept and one idle for 65 s is dropped.
    if (idle >= cfg_.idleTimeout + cfg_.store->IdleSlack(cfg_.idleTimeout)) {
      return "idle for " + FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(idle)) +
             ", over --idle-timeout " + FormatDuration(cfg_.idleTimeout);
    }
  }
  return "";
}

// Brings back the sessions of the state store. A row that is unreadable, fails restoreProblem or
// cannot get its port is dropped and its deletion collected in drop, which is written in one go at
// the end.
void SessionManager::Restore() {
  if (!cfg_.store) return;
  const auto start = Clock::now();
  std::vector<StoredSession> rows;
  std::vector<BadRow> bad;
  // A failed load drops nothing: the rows stay where they are for a later start.
  if (Err e = cfg_.store->Load(&rows, &bad)) {
    log::Print("cannot restore sessions: " + e.Text());
    return;
  }
  std::vector<StateChange> drop;
  for (const BadRow& b : bad) {
    log::Print("stored session " + std::to_string(b.port) + " skipped: " + b.why);
    drop.push_back(StateChange::Delete(b.port));
  }
  const int64_t nowMs = wallMs();
  const auto now = Clock::now();
  size_t restored = 0;
  std::vector<int> outside;  // restored ports outside the range
  // Held to the end, both for nextId_ and so that Open cannot take a port that a row further down
  // still needs.
  absl::MutexLock lk(&openMu_);
  for (const StoredSession& row : rows) {
    std::string why = restoreProblem(row, nowMs);
    auto s = std::make_shared<Session>();
    // The port is claimed only for a row that passed the checks, so the drop path below has
    // nothing to release.
    if (why.empty()) {
      if (Err e = OpenPortAt(row.bind, row.port, &s->sock)) {
        why = "its port cannot be bound again (" + e.Text() + ")";
      }
    }
    if (!why.empty()) {
      log::Print("stored session " + std::to_string(row.port) + " dropped: " + why);
      drop.push_back(StateChange::Delete(row.port));
      continue;
    }
    s->id = nextId_++;
    // Filled in before Insert, because from then on other threads can find the session.
    const auto idle = fillFromRow(s.get(), row, now, nowMs);
    table_.Insert(s);
    // Undoes the steps above: out of the table, socket closed, and only then the port released for
    // others.
    if (Err e = ports_.Add(s)) {
      table_.Remove(*s);
      s->sock->Close().Ignore();  // the error of Add is the one told
      range_.Release(s->port);
      log::Print("stored session " + std::to_string(row.port) + " dropped: " + e.Text());
      drop.push_back(StateChange::Delete(row.port));
      continue;
    }
    ++restored;
    if (!range_.Contains(s->port)) outside.push_back(s->port);
    if (cfg_.debug) {
      log::Print("session " + std::to_string(s->port) + " restored (" + TransportName(s->via) +
                 (row.quovelAddr.valid() ? ", quovel at " + row.quovelAddr.String() : "") +
                 ", idle " + FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(idle)) +
                 ")");
    }
  }
  // Written before anything is served, like the reading; if that fails,
  // the writer tries again.
  if (Err e = cfg_.store->Apply(drop)) {
    log::Print("state: " + e.Text() + "; trying again later");
    // Passed without a move, since the size of drop is still counted and printed below.
    cfg_.store->Add(drop);
  }
  if (!outside.empty()) {
    // One line, however many: the range may have changed under thousands.
    std::string list;
    for (size_t i = 0; i < outside.size() && i < 20; ++i) {
      list += (i ? ", " : "") + std::to_string(outside[i]);
    }
    if (outside.size() > 20) list += ", ...";
    log::Print(outside.size() == 1
                   ? "1 restored session keeps its public port outside --public-ports " +
                         range_.Text() + ": " + list
                   : std::to_string(outside.size()) +
                         " restored sessions keep public ports outside --public-ports " +
                         range_.Text() + ": " + list);
  }
  counters_->sessionsRestored += restored;
  counters_->restoreDropped += drop.size();
  log::Print("restored " + Plural(restored, "session") + ", dropped " +
             std::to_string(drop.size()) + " (" + cfg_.store->Where() + ", " +
             FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                   start)) +
             ")");
}

// Turns the row's wall-clock times into steady-clock ones by way of their age. A row created 10
// minutes ago and last active 2 minutes ago gives lastActive = now - 2 min and a roaming state
// that starts at now - 10 min. Only the token's hash is stored, so s->token stays unset. Returns
// the idle time, for the log.
std::chrono::milliseconds SessionManager::fillFromRow(Session* s, const StoredSession& row,
                                                      Clock::time_point now, int64_t nowMs) {
  s->port = row.port;
  s->tokenHash = row.tokenHash;
  s->source = row.source;
  s->via = row.transport;
  // Idle since the stored last activity, downtime included.
  auto idle = std::chrono::milliseconds(std::max<int64_t>(0, nowMs - row.lastActiveMs));
  auto age = std::chrono::milliseconds(std::max<int64_t>(0, nowMs - row.createdMs));
  {
    absl::MutexLock slk(&s->mu);
    s->quovelAddr = row.quovelAddr;
    s->quovelLocal = row.quovelLocal;
    // The Mosh client is not known: the first source becomes it, until
    // the client's own sequence numbers say otherwise.
    s->roaming.Reset(now - age);
  }
  s->lastActive.store((now - idle).time_since_epoch().count(), std::memory_order_relaxed);
  // Equal to lastActive, so saveActivity writes nothing for this session until it is active again.
  s->savedActive = s->lastActive.load(std::memory_order_relaxed);
  return idle;
}

// Takes over the sessions recorded for a public address this instance now holds. Unlike in
// Restore, a port that cannot be bound does not cost the session: it goes to unbound_ and
// bindWaiting tries again. The rows come from a store, so cfg_.store must be set.
void SessionManager::Adopt(const std::string& slot, const std::vector<StoredSession>& rows) {
  const int64_t nowMs = wallMs();
  const auto now = Clock::now();
  std::vector<StateChange> drop;
  size_t bound = 0, waiting = 0;
  for (const StoredSession& row : rows) {
    std::string why = restoreProblem(row, nowMs);
    if (!why.empty()) {
      log::Print("session " + std::to_string(row.port) + " of public address " + slot +
                 " not taken over: " + why);
      drop.push_back(StateChange::Delete(row.port));
      continue;
    }
    auto s = std::make_shared<Session>();
    {
      // Needed for nextId_ only; binding goes on without it.
      absl::MutexLock lk(&openMu_);
      s->id = nextId_++;
    }
    // DropSlot finds the session by this name when the address is lost again.
    s->slot = slot;
    fillFromRow(s.get(), row, now, nowMs);
    Unbound u{s, row.bind};
    if (bindAdopted(u, true)) {
      ++bound;
    } else {
      absl::MutexLock lk(&adoptMu_);
      unbound_.push_back(std::move(u));
      ++waiting;
    }
  }
  if (!drop.empty()) cfg_.store->Add(std::move(drop));
  counters_->slotsClaimed++;
  // Sessions still waiting for their ports count as claimed too.
  counters_->sessionsClaimed += bound + waiting;
  log::Print("etcd: took over " + Plural(bound + waiting, "session") + " of public address " +
             slot + (waiting ? " (" + std::to_string(waiting) +
                                   " wait for their ports, tried again every tick)"
                             : ""));
}

// One attempt to get the session its port and start relaying. On false the port is released and
// the session is in no table, so the same Unbound can be tried again. first only steers the log: a
// port that stays busy is reported once, not on every tick, unless debugging.
bool SessionManager::bindAdopted(const Unbound& u, bool first) {
  const std::shared_ptr<Session>& s = u.session;
  if (Err e = OpenPortAt(u.bind, s->port, &s->sock)) {
    if (first || cfg_.debug) {
      log::Print("session " + std::to_string(s->port) + " of public address " + s->slot +
                 ": its port cannot be bound yet (" + e.Text() + ")");
    }
    return false;
  }
  table_.Insert(s);
  if (Err e = ports_.Add(s)) {
    table_.Remove(*s);
    s->sock->Close().Ignore();  // the error of Add is the one told
    range_.Release(s->port);
    log::Print("session " + std::to_string(s->port) + " of public address " + s->slot + ": " +
               e.Text());
    return false;
  }
  if (!first) {
    log::Print("session " + std::to_string(s->port) + " of public address " + s->slot +
               " relays again (its port is bound)");
  }
  return true;
}

// Takes the whole list out under adoptMu_ and binds without that lock, so Adopt and DropSlot need
// not wait for the socket calls.
void SessionManager::bindWaiting() {
  std::vector<Unbound> waiting;
  {
    absl::MutexLock lk(&adoptMu_);
    if (unbound_.empty()) return;
    waiting.swap(unbound_);
  }
  std::vector<Unbound> still;
  for (Unbound& u : waiting) {
    if (!bindAdopted(u, false)) still.push_back(std::move(u));
  }
  absl::MutexLock lk(&adoptMu_);
  for (Unbound& u : still) {
    // DropSlot may have come meanwhile.
    if (!u.session->closed) unbound_.push_back(std::move(u));
  }
}

// Stops relaying the sessions of a public address that this instance has lost. No delete is
// queued, in contrast to Close, as that would destroy the record the next holder needs, and quovel
// gets no close envelope.
void SessionManager::DropSlot(const std::string& slot) {
  size_t n = 0;
  {
    absl::MutexLock lk(&adoptMu_);
    // Sessions that still wait for a port have no socket and no table entry, so marking them
    // closed and forgetting them is enough.
    for (auto it = unbound_.begin(); it != unbound_.end();) {
      if (it->session->slot == slot) {
        it->session->closed = true;
        it = unbound_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
  }
  for (auto& s : table_.Snapshot()) {
    // A session opened or restored here has an empty slot and belongs to publicHost.
    if ((s->slot.empty() ? cfg_.publicHost : s->slot) != slot) continue;
    // Out of the table without Close: the record stays, for the instance
    // that holds the slot now.
    if (!table_.Remove(*s)) continue;
    s->closed = true;
    ports_.Remove(*s);
    s->sock->Close().Ignore();  // closing a datagram socket cannot fail in a way that matters
    range_.Release(s->port);
    std::shared_ptr<QuovelLink> link;
    {
      absl::MutexLock lk(&s->mu);
      link = std::move(s->link);
    }
    const std::string why = "public address " + slot + " is no longer this proxy's";
    if (link) link->End(grpc::StatusCode::UNAVAILABLE, why);
    endAttached(*s, grpc::StatusCode::UNAVAILABLE, why);
    ++n;
  }
  log::Print("etcd: public address " + slot + " is no longer this instance's: " +
             Plural(n, "session") + " stopped here (their records stay in etcd)");
}

// Queues the last activity of each session that was active since its previous save. The steady
// time is turned into wall time through its age: with nowMs at 1000000 and activity 3000 ms ago,
// 997000 is stored.
void SessionManager::saveActivity() {
  const auto now = Clock::now();
  const int64_t nowMs = wallMs();
  std::vector<StateChange> batch;
  for (auto& s : table_.Snapshot()) {
    int64_t la = s->lastActive.load(std::memory_order_relaxed);
    // savedActive holds the raw steady-clock count, so an exact comparison tells whether anything
    // happened; a quiet session costs no write.
    if (la == s->savedActive) continue;
    s->savedActive = la;
    batch.push_back(StateChange::LastActive(
        s->port, nowMs - msBetween(Clock::time_point(Clock::duration(la)), now)));
  }
  cfg_.store->Add(std::move(batch));
}

// Admits one session request, or says in r.refusal why not. quovelAddr is null for a request that
// has no UDP address to answer to. openMu_ is held from the first look at the table to the insert,
// so two requests cannot both take the last place under a limit.
OpenResult SessionManager::Open(Transport via, const std::string& source,
                                const std::string& peer, const net::UDPAddr* quovelAddr,
                                const net::UDPAddr* quovelLocal) {
  OpenResult r;
  auto now = Clock::now();
  if (!cfg_.allow.Allows(source)) {
    // Before the rate limit: strangers must not use up its tokens.
    r.refusal = Refusal::kNotAllowed;
    r.message = "proxy server does not allow sessions from " + source;
    counters_->refusedNotAllowed++;
    logRefusal(r.refusal, now, peer, "source not in --allow");
    return r;
  }
  absl::MutexLock lk(&openMu_);
  if (quovelAddr) {
    // quovel repeats its request while no answer comes: a lost answer must
    // not cost a second session.
    if (auto s = table_.FindUnansweredUDP(*quovelAddr)) {
      r.session = s;
      r.repeated = true;
      return r;
    }
  }
  if (stopping_) {
    r.refusal = Refusal::kGrace;
    r.retryAfterSeconds = 1;
    r.message = "proxy server is shutting down";
    return r;
  }
  if (now < cfg_.graceEnd) {
    double left = std::chrono::duration<double>(cfg_.graceEnd - now).count();
    r.refusal = Refusal::kGrace;
    // Rounded up, so that a retry after this time does not fall into the grace period again: 2.3 s
    // left become 3.
    r.retryAfterSeconds = static_cast<uint32_t>(std::max(1.0, std::ceil(left)));
    r.message = "proxy server is starting up; retry in " + std::to_string(r.retryAfterSeconds) + "s";
    counters_->refusedGrace++;
    return r;
  }
  // Asked before the rate limit, so a store that cannot record sessions does not use up tokens.
  if (storeRefuses(&r)) {
    counters_->refusedEtcd++;
    logRefusal(r.refusal, now, peer, r.message);
    return r;
  }
  // From here on the token is spent, even if one of the limits below refuses the request.
  if (!bucket_.Take(now)) {
    r.refusal = Refusal::kRate;
    r.message = "too many session requests; try again later";
    counters_->refusedRate++;
    if (cfg_.debug) log::Print("session request from " + peer + " refused: rate limit");
    return r;
  }
  // Zero or less means no limit; testing that first also keeps a negative value out of the cast.
  if (cfg_.maxSessions > 0 && table_.Size() >= static_cast<size_t>(cfg_.maxSessions)) {
    r.refusal = Refusal::kTotal;
    r.message = "proxy server is full (" + Plural(cfg_.maxSessions, "session") + ")";
    counters_->refusedLimit++;
    logRefusal(r.refusal, now, peer, r.message);
    return r;
  }
  if (cfg_.maxSessionsPerSource > 0 &&
      table_.CountForSource(source) >= static_cast<size_t>(cfg_.maxSessionsPerSource)) {
    r.refusal = Refusal::kPerSource;
    r.message = "too many sessions from " + source + " (limit " +
                std::to_string(cfg_.maxSessionsPerSource) + ")";
    counters_->refusedLimit++;
    logRefusal(r.refusal, now, peer, r.message);
    return r;
  }

  auto s = std::make_shared<Session>();
  std::string why;
  // On failure r already holds the refusal and the text for quovel, while why has the details for
  // the log.
  if (!openPublicPort(&s->sock, &r, &why)) {
    logRefusal(r.refusal, now, peer, why);
    return r;
  }
  s->id = nextId_++;
  s->port = s->sock->LocalAddr().Port();
  s->token = NewToken(s->port);
  s->source = source;
  s->via = via;
  {
    // Not shared yet; the lock only keeps the rule the same everywhere.
    absl::MutexLock lk(&s->mu);
    s->roaming.Reset(now);
    if (quovelAddr) {
      s->quovelAddr = *quovelAddr;
      if (quovelLocal) s->quovelLocal = *quovelLocal;
    }
  }
  // Kept with the session, so the answer to a repeated request can name the same port and token.
  if (quovelAddr) s->answer = NewSessionEnvelope(cfg_.publicHost, s->port, s->token);
  s->Touch();
  // The row is queued before Insert: once the session can be found, another thread may close it,
  // and that delete has to come after this save. Only the hash of the token is stored.
  if (cfg_.store) {
    StoredSession row;
    row.port = s->port;
    row.bind = cfg_.publicBind;
    row.transport = via;
    row.tokenHash = HashToken(s->token);
    row.source = source;
    if (quovelAddr) row.quovelAddr = *quovelAddr;
    if (quovelLocal) row.quovelLocal = *quovelLocal;
    row.createdMs = wallMs();
    row.lastActiveMs = row.createdMs;
    // The row already carries this activity, so the next saveActivity can pass the session over.
    s->savedActive = s->lastActive.load(std::memory_order_relaxed);
    cfg_.store->Add(StateChange::Save(row));
  }
  table_.Insert(s);
  if (Err e = ports_.Add(s)) {
    table_.Remove(*s);
    s->sock->Close().Ignore();  // the error of Add is the one told
    range_.Release(s->port);
    counters_->refusedPortError++;
    // Follows the save queued above, so that no row outlasts the refused session.
    if (cfg_.store) cfg_.store->Add(StateChange::Delete(s->port));
    r.refusal = Refusal::kNoPort;
    r.message = "proxy server could not watch a public port";
    log::Print("session request from " + peer + " failed: " + e.Text());
    return r;
  }
  counters_->sessionsOpened++;
  log::Print("session " + std::to_string(s->port) + " opened for " + peer + " via " +
             TransportName(via));
  r.session = std::move(s);
  return r;
}

// Logs a refusal through a throttle per group of reasons, so a flood of one kind does not hide the
// others. The total and per-source limits share the default one.
void SessionManager::logRefusal(Refusal why, Clock::time_point now, const std::string& peer,
                                const std::string& text) {
  LogThrottle* t = &refusedLimitLog_;
  switch (why) {
    case Refusal::kNotAllowed:
      t = &notAllowedLog_;
      break;
    case Refusal::kPortsFull:
      t = &portsFullLog_;
      break;
    case Refusal::kDescriptors:
    case Refusal::kNoPort:
      t = &noPortLog_;
      break;
    case Refusal::kUnavailable:
      t = &unavailableLog_;
      break;
    default:
      break;
  }
  uint64_t held = 0;
  // With debug on, Pass is not called at all: each refusal is printed and held stays 0.
  if (!cfg_.debug && !t->Pass(now, &held)) return;
  log::Print("session request from " + peer + " refused: " + text +
             (held ? " (" + std::to_string(held) + " more refused since the last line)" : ""));
}

// Finds a free port and binds it. On true the socket is in *out and its port stays taken from
// range_, for the caller to release; on false no port is kept, r has the refusal and *why the text
// for the log.
bool SessionManager::openPublicPort(std::shared_ptr<net::UDPConn>* out, OpenResult* r,
                                    std::string* why) {
  auto outOfDescriptors = [&](const std::string& detail) {
    r->refusal = Refusal::kDescriptors;
    r->message = "proxy server is out of file descriptors";
    *why = r->message + " (" + detail + ")";
    counters_->refusedDescriptors++;
    return false;
  };
  // Every port that is free now, each once at most: one held by another
  // program goes to the end of the queue and the next one is tried.
  size_t busy = 0;
  int jumps = 0;
  // The number of tries is fixed up front. Release puts a port back into the queue, so a loop that
  // only waited for Take to return 0 would not end while the ports are busy. With three free
  // ports, all held by other programs, it makes three tries and reports the range as full.
  for (size_t left = range_.FreeCount(); left > 0; --left) {
    int port = range_.Take();
    if (port == 0) break;
    if (cfg_.store && cfg_.store->PortHeldElsewhere(port)) {
      // Another proxy of the fleet has a session on it: a token names its
      // session by the port alone. Its next ones are likely what that
      // proxy hands out next: go elsewhere in the range (a few times).
      range_.Release(port);
      // After the last jump the search goes on port by port, still within the count of left.
      if (jumps < kMaxJumpsPerOpen) {
        ++jumps;
        range_.Jump();
      }
      continue;
    }
    Err e = PublicPorts::Open(cfg_.publicBind, port, out);
    // With a limit of 1024 and a reserve of 64, a socket on descriptor 959 is accepted and one on
    // 960 is refused.
    if (!e) {
      // Descriptors are handed out lowest first: this number says that
      // every one below it is in use.
      if (fdLimit_ > 0 && (*out)->fd() >= fdLimit_ - fdReserve_) {
        (*out)->Close().Ignore();  // refused: the socket only goes
        out->reset();
        range_.Release(port);
        return outOfDescriptors("limit " + std::to_string(fdLimit_) + ", the last " +
                                std::to_string(fdReserve_) + " kept free");
      }
      return true;
    }
    range_.Release(port);
    // Only a busy port leads on to the next one. Other errors are not about this port in
    // particular, so the search ends with them.
    if (e.HasErrno(EADDRINUSE)) {
      ++busy;
      if (cfg_.debug) log::Print("public port " + std::to_string(port) + " is in use; skipped");
      continue;
    }
    if (IsOutOfDescriptors(e.Errno())) return outOfDescriptors(e.Text());
    r->refusal = Refusal::kNoPort;
    r->message = "proxy server could not open a public port";
    *why = r->message + ": " + e.Text();
    counters_->refusedPortError++;
    return false;
  }
  r->refusal = Refusal::kPortsFull;
  r->message = "proxy server's public port range " + range_.Text() + " is full";
  *why = r->message;
  // busy counts ports that failed to bind; those skipped because another proxy of the fleet has a
  // session on them are not in it.
  if (busy > 0) *why += " (" + std::to_string(busy) + " of its ports held by other programs)";
  counters_->refusedPorts++;
  return false;
}

// Binds one particular port, for a session that had it before. On success the port is claimed and
// the caller has to release it when the session ends; on an error nothing stays claimed.
Err SessionManager::OpenPortAt(const net::UDPAddr& bind, int port,
                                std::shared_ptr<net::UDPConn>* out) {
  if (port < 1 || port > 65535) return Err::New("invalid public port " + std::to_string(port));
  // Checked ahead of the bind, so two sessions of this process cannot get the same port.
  if (!range_.Claim(port)) {
    return Err::New("public port " + std::to_string(port) + " is already taken by a session");
  }
  if (Err e = PublicPorts::Open(bind, port, out)) {
    range_.Release(port);
    return e;
  }
  return {};
}

// Calls done with null once the session may be announced, or with the refusal to send instead.
// Without a store that happens before this returns. The refusal lives on the callback's stack, so
// done must not keep the pointer. The captured s keeps the session alive until the store has
// reported.
void SessionManager::WhenSaved(const std::shared_ptr<Session>& s,
                               std::function<void(const OpenResult*)> done) {
  if (!cfg_.store) {
    done(nullptr);
    return;
  }
  cfg_.store->AfterSave(s->port, [this, s, done = std::move(done)](bool stored) {
    if (stored) {
      done(nullptr);
      return;
    }
    // Not recorded: the session must not go on, and quovel asks again.
    // Mostly another proxy of the fleet took the same port at the same
    // moment: the next ones come from elsewhere in the range.
    range_.Jump();
    OpenResult r;
    // If the store refuses sessions in general, its reason and retry time are passed on; otherwise
    // only this one save failed.
    if (!storeRefuses(&r)) {
      r.refusal = Refusal::kUnavailable;
      r.retryAfterSeconds = 1;
      r.message = "proxy server could not record the session; retry in 1s";
    }
    // Closed before done runs: the session is out of the table by the time quovel can ask again,
    // so the repeat does not find it. quovel learns of the failure from the refusal, hence no
    // close envelope.
    Close(s, "not recorded", false);
    counters_->refusedEtcd++;
    done(&r);
  });
}

// Fills r only when it returns true. A retry time of 0 from the store becomes 1.
bool SessionManager::storeRefuses(OpenResult* r) {
  if (!cfg_.store) return false;
  uint32_t retry = 0;
  std::string why;
  if (!cfg_.store->RefusesNewSessions(&retry, &why)) return false;
  r->refusal = Refusal::kUnavailable;
  r->retryAfterSeconds = std::max<uint32_t>(1, retry);
  r->message = "proxy server cannot record sessions now (" + why + "); retry in " +
               std::to_string(r->retryAfterSeconds) + "s";
  return true;
}

void SessionManager::FlushState() {
  if (storeStarted_) cfg_.store->Flush();
}

// Ends a session for good and deletes its row. tellQuovel sends a close envelope and also picks
// the status an open stream ends with. May be called from several threads at once.
bool SessionManager::Close(const std::shared_ptr<Session>& s, const std::string& why,
                           bool tellQuovel) {
  // Only the caller that gets the session out of the table goes on, so the port is released, the
  // row deleted and the counter raised once.
  if (!table_.Remove(*s)) return false;
  s->closed = true;
  ports_.Remove(*s);
  s->sock->Close().Ignore();  // closing a datagram socket cannot fail in a way that matters
  // After the socket is closed: a port released earlier could be handed out while this socket
  // still holds it, and the bind would fail.
  range_.Release(s->port);
  if (cfg_.store) cfg_.store->Add(StateChange::Delete(s->port));
  std::shared_ptr<QuovelLink> link;
  std::shared_ptr<PeerVia> via;
  net::UDPAddr to, local;
  {
    absl::MutexLock lk(&s->mu);
    link = std::move(s->link);
    via = std::move(s->quovelVia);
    // The close goes back the way quovel was last heard: through the other instance with the
    // addresses noted there, or directly.
    to = via ? s->viaQuovelAddr : s->quovelAddr;
    local = via ? s->viaQuovelLocal : s->quovelLocal;
  }
  if (link) {
    link->End(tellQuovel ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::ABORTED,
              "session closed: " + why);
  }
  // The session is over: its Mosh clients' streams end normally (an OK
  // status carries no text).
  endAttached(*s, grpc::StatusCode::OK, "");
  // A session that has no UDP address for quovel gets no envelope; for it, ending the link above
  // is the whole message.
  if (tellQuovel && to.valid()) {
    static const std::string closeEnv = CloseEnvelope();
    sendToQuovel(to, local, via.get(), reinterpret_cast<const uint8_t*>(closeEnv.data()),
                 closeEnv.size());
  }
  counters_->sessionsClosed++;
  log::Print("session " + std::to_string(s->port) + " closed (" + why + ")");
  return true;
}

// Sends a datagram from quovel on to the Mosh client, by its stream if it has one, else from the
// session's public port.
void SessionManager::ToClient(Session& s, const uint8_t* data, size_t n) {
  if (cfg_.fence && !cfg_.fence->Open()) {
    counters_->dropFenced++;
    return;
  }
  net::UDPAddr to;
  std::shared_ptr<ClientLink> link;
  {
    absl::MutexLock lk(&s.mu);
    to = s.client;
    link = s.clientLink;
  }
  if (link) {
    link->Deliver(data, n);
    return;
  }
  // Also the case after the client's stream has ended: fromClient cleared the address when the
  // stream became the client, so replies are dropped until a datagram makes another endpoint the
  // client.
  if (!to.valid()) {
    counters_->dropNoClient++;
    return;
  }
  if (Err e = s.sock->WriteTo(data, n, to)) {
    counters_->sendErrors++;
    if (cfg_.debug) log::Print("session " + std::to_string(s.port) + ": send to client: " + e.Text());
    return;
  }
  Counters::Count(counters_->toClient, counters_->toClientBytes, n);
}

// Installs the new link and returns the one it replaces, null if there was none. It is not ended
// here; that is left to the caller, outside the lock.
std::shared_ptr<QuovelLink> SessionManager::Attach(Session& s, std::shared_ptr<QuovelLink> link) {
  absl::MutexLock lk(&s.mu);
  std::swap(s.link, link);
  return link;
}

void SessionManager::Detach(Session& s, const QuovelLink* link) {
  absl::MutexLock lk(&s.mu);
  // A stream that was replaced may detach late; the comparison keeps it from removing its
  // successor.
  if (s.link.get() == link) s.link.reset();
}

// Records where quovel was last heard, which decides where the session's answers go. The way
// through another instance and the direct way are kept side by side, and a non-null quovelVia
// makes the first one count.
void SessionManager::NoteQuovelAddr(Session& s, const net::UDPAddr& from,
                                    const net::UDPAddr& local,
                                    const std::shared_ptr<PeerVia>& via) {
  if (via) {
    // Heard through another instance: kept apart from the address heard
    // directly, which the store keeps (a load balancer may move quovel
    // between instances at any time; nothing is written per datagram).
    absl::MutexLock lk(&s.mu);
    if (s.quovelVia == via && net::SameAddr(s.viaQuovelAddr, from) &&
        net::SameAddr(s.viaQuovelLocal, local)) {
      return;
    }
    s.quovelVia = via;
    s.viaQuovelAddr = from;
    s.viaQuovelLocal = local;
    if (cfg_.debug) {
      log::Print("session " + std::to_string(s.port) + ": quovel at " + from.String() +
                 " heard through instance at " + via->Name());
    }
    return;
  }
  {
    absl::MutexLock lk(&s.mu);
    if (s.quovelVia) {
      s.quovelVia.reset();
      if (cfg_.debug) {
        log::Print("session " + std::to_string(s.port) + ": quovel at " + from.String() +
                   " heard directly again");
      }
    }
    // The answers leave from the address quovel sent to: in a fleet behind
    // a load balancer that may be another one than before (another
    // instance's, whose session this instance took over).
    const bool moved = !net::SameAddr(s.quovelAddr, from);
    // The usual case for a datagram: nothing changed, so nothing is written to the store. An
    // unknown local address does not count as a change by itself.
    if (!moved && (!local.valid() || net::SameAddr(s.quovelLocal, local))) return;
    // quovel's address changed (NAT rebinding): the token vouches for it.
    bool had = s.quovelAddr.valid();
    s.quovelAddr = from;
    s.quovelLocal = local;
    // The first address and a change of the local address alone are stored without a log line.
    if (had && moved) {
      log::Print("session " + std::to_string(s.port) + ": quovel now at " + from.String());
    }
  }
  // Skipped for a closed session: its row is being deleted or, after DropSlot, belongs to another
  // instance.
  if (cfg_.store && !s.closed) cfg_.store->Add(StateChange::QuovelAddr(s.port, from, local));
}

// Without via and without a sendEnvelope_ the datagram is dropped uncounted, which is why
// fromClient checks for that case first.
void SessionManager::sendToQuovel(const net::UDPAddr& to, const net::UDPAddr& local,
                                  PeerVia* via, const uint8_t* data, size_t n) {
  if (via) {
    via->Send(to, local, data, n);  // counts what it drops
    return;
  }
  if (sendEnvelope_) sendEnvelope_(to, local, data, n);
}

void SessionManager::onClientDatagram(Session& s, const uint8_t* data, size_t n,
                                      const net::UDPAddr& from) {
  fromClient(s, &from, nullptr, data, n);
}

void SessionManager::FromAttached(Session& s, ClientLink& link, const uint8_t* data, size_t n) {
  fromClient(s, nullptr, &link, data, n);
}

namespace {

std::string endpointText(const net::UDPAddr& udp, const ClientLink* link) {
  if (link) return "stream from " + link->Peer();
  return udp.valid() ? udp.String() : "nowhere";
}

}  // namespace

// The common path for datagrams from the public port and from attached streams: exactly one of udp
// and viaLink is non-null. Under s.mu the roaming state judges the sender, the reply path is
// switched if the client moved, and the way to quovel is copied; counting, logging and sending
// follow without the lock.
void SessionManager::fromClient(Session& s, const net::UDPAddr* udp, ClientLink* viaLink,
                                const uint8_t* data, size_t n) {
  if (cfg_.fence && !cfg_.fence->Open()) {
    counters_->dropFenced++;
    return;
  }
  const auto now = Clock::now();
  const ClientEndpoint from = udp ? ClientEndpoint::UDP(*udp) : viaLink->Endpoint();
  ClientRoaming::Verdict v;
  std::shared_ptr<QuovelLink> link;
  std::shared_ptr<PeerVia> via;
  net::UDPAddr to, local;
  std::string before, after;
  {
    absl::MutexLock lk(&s.mu);
    v = s.roaming.Observe(from, data, n, now);
    if (v.move != ClientRoaming::Move::kNone) {
      // Taken before the switch below overwrites the endpoint, for the log line of noteMove.
      before = endpointText(s.client, s.clientLink.get());
      if (udp) {
        s.client = *udp;
        s.clientLink.reset();
      } else {
        // The replies go to the stream while it is attached (one that
        // ended meanwhile gets none, and is not kept alive by the session).
        s.client = net::UDPAddr();
        s.clientLink.reset();
        for (const auto& l : s.attached) {
          if (l.get() == viaLink) s.clientLink = l;
        }
      }
      after = endpointText(s.client, s.clientLink.get());
    }
    if (v.forward) {
      // An open stream to quovel comes first, then the instance it was last heard through, then
      // its own address.
      link = s.link;
      if (!link) {
        via = s.quovelVia;
        to = via ? s.viaQuovelAddr : s.quovelAddr;
        local = via ? s.viaQuovelLocal : s.quovelLocal;
      }
    }
  }
  if (!v.forward) {
    counters_->dropNotClient++;
    return;
  }
  // Forwarding alone does not put off the idle timeout; the verdict says separately whether the
  // datagram counts as activity.
  if (v.activity) s.Touch(now);
  if (udp) {
    Counters::Count(counters_->fromClient, counters_->fromClientBytes, n);
  } else {
    Counters::Count(counters_->fromClientStream, counters_->fromClientStreamBytes, n);
    // AttachClient goes by this time when it looks for a stream to replace.
    viaLink->lastPassed.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (v.move != ClientRoaming::Move::kNone) noteMove(s, v.move, after, before);
  if (link) {
    link->Deliver(data, n);
    return;
  }
  // sendEnvelope_ is needed only on the direct way; a peer link does its own sending.
  if (!to.valid() || (!sendEnvelope_ && !via)) {
    counters_->dropNoQuovel++;
    return;
  }
  size_t len = EncodeDataEnvelope(data, n, envBuf_);
  if (len == 0) {
    counters_->dropTooBig++;
    return;
  }
  sendToQuovel(to, local, via.get(), envBuf_, len);
}

// Adds a stream to the session on this port. It does not become the client by that: the replies
// move to it only when fromClient accepts a datagram from it. After a success the caller owes one
// DetachClient with the same source. attachMu_ is taken before s->mu, and code that needs both
// must keep this order.
SessionManager::AttachOutcome SessionManager::AttachClient(
    int port, const std::string& source, const std::shared_ptr<ClientLink>& link) {
  AttachOutcome r;
  std::shared_ptr<Session> s = table_.FindByPort(port);
  if (!s) {
    counters_->clientRefusedNotFound++;
    r.code = grpc::StatusCode::NOT_FOUND;
    r.message = "no session on public port " + std::to_string(port);
    return r;
  }
  std::shared_ptr<ClientLink> replaced;
  {
    absl::MutexLock sourceLock(&attachMu_);
    // Creates the entry if the source has none. The refusals further down erase it again while it
    // is 0, or the map would collect sources without a stream.
    size_t& fromSource = attachedPerSource_[source];
    if (fromSource >= kMaxAttachedPerSource) {
      counters_->clientRefusedSource++;
      r.code = grpc::StatusCode::RESOURCE_EXHAUSTED;
      r.message = "too many attached streams from " + source + " (limit " +
                  std::to_string(kMaxAttachedPerSource) + ")";
      return r;
    }
    const auto now = Clock::now();
    absl::MutexLock lk(&s->mu);
    // Close may have run since FindByPort. It sets closed before endAttached takes s->mu, so
    // either the flag is seen here or the new stream is already in the list that endAttached ends.
    if (s->closed) {
      if (fromSource == 0) attachedPerSource_.erase(source);
      counters_->clientRefusedNotFound++;
      r.code = grpc::StatusCode::NOT_FOUND;
      r.message = "no session on public port " + std::to_string(port);
      return r;
    }
    if (s->attached.size() >= kMaxAttachedPerSession) {
      // The one that passed nothing on for longest, if it has been silent
      // long enough that the client would have moved away from it.
      auto oldest = std::min_element(
          s->attached.begin(), s->attached.end(), [](const auto& a, const auto& b) {
            return a->lastPassed.load(std::memory_order_relaxed) <
                   b->lastPassed.load(std::memory_order_relaxed);
          });
      const Clock::time_point heard(
          Clock::duration((*oldest)->lastPassed.load(std::memory_order_relaxed)));
      // If even the quietest stream passed something on recently, none can be given up, and the
      // new one is refused.
      if (now - heard < ClientRoaming::kSilence) {
        if (fromSource == 0) attachedPerSource_.erase(source);
        counters_->clientRefusedSession++;
        r.code = grpc::StatusCode::RESOURCE_EXHAUSTED;
        r.message = "session on public port " + std::to_string(port) + " has " +
                    std::to_string(kMaxAttachedPerSession) + " attached streams";
        return r;
      }
      replaced = std::move(*oldest);
      s->attached.erase(oldest);
      // The replies must not go on to the replaced stream; they are dropped until the next
      // accepted datagram names a client.
      if (s->clientLink == replaced) s->clientLink.reset();
    }
    // Starts at now rather than zero, so that a stream just attached is not at once the quietest
    // one.
    link->lastPassed.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    s->attached.push_back(link);
    // The replaced stream's source is not lowered here; its own DetachClient does that.
    ++fromSource;
  }
  counters_->clientAttaches++;
  counters_->clientStreamsOpen.fetch_add(1, std::memory_order_relaxed);
  if (replaced) {
    counters_->clientReplaced++;
    // Ended only after both mutexes are released, because DetachClient takes them too.
    replaced->End(grpc::StatusCode::ABORTED, "replaced by a newer stream (at most " +
                                                 std::to_string(kMaxAttachedPerSession) +
                                                 " per session)");
  }
  if (cfg_.debug) {
    log::Print("session " + std::to_string(port) + ": Mosh client stream attached from " +
               link->Peer());
  }
  r.session = std::move(s);
  return r;
}

// To be called once for each successful AttachClient, with the same source. The counts go down
// even if the stream has already left the list, as after endAttached or a replacement. The two
// mutexes are taken one after the other, not nested, so the lock order of AttachClient is not at
// risk.
void SessionManager::DetachClient(Session& s, const ClientLink* link, const std::string& source) {
  {
    absl::MutexLock lk(&s.mu);
    if (s.clientLink.get() == link) s.clientLink.reset();
    auto it = std::find_if(s.attached.begin(), s.attached.end(),
                           [link](const auto& l) { return l.get() == link; });
    if (it != s.attached.end()) s.attached.erase(it);
  }
  {
    absl::MutexLock lk(&attachMu_);
    auto it = attachedPerSource_.find(source);
    // The entry goes with the last stream of its source.
    if (it != attachedPerSource_.end() && --it->second == 0) attachedPerSource_.erase(it);
  }
  counters_->clientStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// Counts and logs a change of client. Moves by roaming or silence are printed only when debugging,
// but counted either way.
void SessionManager::noteMove(const Session& s, ClientRoaming::Move move, const std::string& to,
                              const std::string& from) {
  const std::string name = "session " + std::to_string(s.port) + ": Mosh client ";
  switch (move) {
    case ClientRoaming::Move::kNone:
      return;
    case ClientRoaming::Move::kFirst:
      log::Print(name + "at " + to);
      return;
    case ClientRoaming::Move::kRoam:
      counters_->clientMovedRoam++;
      if (cfg_.debug) log::Print(name + "moved to " + to);
      return;
    case ClientRoaming::Move::kSilence:
      counters_->clientMovedSilence++;
      if (cfg_.debug) {
        log::Print(name + "moved to " + to + " (" + from + " silent for " +
                   FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                       ClientRoaming::kSilence)) +
                   ")");
      }
      return;
    case ClientRoaming::Move::kBack:
      // Someone else went on with the client's sequence numbers: rare, and
      // at most once per contest period and session.
      counters_->clientMovedBack++;
      log::Print(name + "back at " + to + ", which still sends after " + from +
                 " went on with its sequence numbers; for " +
                 FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                     ClientRoaming::kContest)) +
                 " the client moves only after " +
                 FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
                     ClientRoaming::kSilence)) +
                 " of silence");
      return;
  }
}

// A timeout of zero or less means that sessions do not expire. One that has been idle for exactly
// the timeout does.
void SessionManager::ExpireIdle(Clock::time_point now) {
  if (cfg_.idleTimeout.count() <= 0) return;
  for (auto& s : table_.Snapshot()) {
    auto idle = now - s->LastActive();
    if (idle < cfg_.idleTimeout) continue;
    std::string why = "expired after " +
                      FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(idle)) +
                      " idle";
    // Not counted as expired if another thread closed it first.
    if (Close(s, why, true)) counters_->sessionsExpired++;
  }
}

// Run by ports_ once per tick. Expired sessions go first, since the ports they release may be the
// ones bindWaiting needs.
void SessionManager::onTick() {
  auto now = Clock::now();
  ExpireIdle(now);
  bindWaiting();
  if (cfg_.fence) {
    const bool open = cfg_.fence->Open();
    // fenceClosed_ is normally the opposite of open, so equal values mean a change. Both true: the
    // fence has opened again. Both false: it has just closed. Each change is logged once.
    if (open == fenceClosed_) {
      fenceClosed_ = !open;
      log::Print(open ? "etcd: the lease is certainly alive again: relaying again"
                      : "etcd: this instance's lease is not certainly alive: no datagram is "
                        "relayed until it is renewed (another instance may claim its sessions)");
    }
  }
  if (cfg_.onTick) cfg_.onTick();
  if (cfg_.store && saveEvery_.count() > 0 && now >= nextSave_) {
    // Counted from now, so a late tick does not lead to several saves in a row.
    nextSave_ = now + saveEvery_;
    saveActivity();
  }
  if (cfg_.statsInterval.count() > 0 && now >= nextStats_) {
    nextStats_ = now + cfg_.statsInterval;
    uint64_t sum = counters_->Sum();
    // No counter moved since the last line, so a quiet proxy does not fill the log.
    if (sum != lastStatsSum_) {
      lastStatsSum_ = sum;
      log::Print("stats: sessions=" + std::to_string(table_.Size()) + " " + counters_->Summary());
    }
  }
}

}  // namespace quovel::proxy
