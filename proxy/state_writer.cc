/*
 * Queues changes from any thread under mu_, folds them into at most one pending entry per port,
 * and lets one thread write them out. Each round of run() moves the whole map into a batch, writes
 * it with mu_ released, then puts back what failed underneath whatever arrived meanwhile. queued_
 * and done_ are positions in the order of arrival, and a waiter is ready once done_ reaches the
 * position it noted. saves_ covers pending and in-flight rows alike, so merge() and run() must
 * both keep it exact.
 */
#include "proxy/state_writer.h"

#include <pthread.h>

#include <chrono>

#include <absl/synchronization/notification.h>

#include "base/log.h"
#include "base/text.h"

namespace quovel::proxy {
namespace {

// Whole seconds ("12s", "3m4s").
std::string since(absl::Duration d) { return FormatDuration(absl::ToChronoSeconds(d)); }

}  // namespace

void StateWriter::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "state-writer");
    run();
  });
}

// Keeps saves_ in step with pending_: the kind before and after the merge decides whether the
// count goes up, down or stays.
void StateWriter::merge(int64_t port, Pending later) {
  using Kind = Pending::Kind;
  auto it = pending_.find(port);
  if (it == pending_.end()) {
    // A row being written now may land: the file may hold one.
    if (later.kind == Kind::kSave && inflight_.count(port)) later.mayBeOnDisk = true;
    if (later.kind == Kind::kSave) ++saves_;
    pending_.emplace(port, std::move(later));
    return;
  }
  Pending& p = it->second;
  const bool wasSave = p.kind == Kind::kSave;
  switch (later.kind) {
    case Kind::kSave:
      // Replaces whatever the port had (INSERT OR REPLACE).
      later.mayBeOnDisk = later.mayBeOnDisk || p.kind != Kind::kSave || p.mayBeOnDisk ||
                          inflight_.count(port) > 0;
      p = std::move(later);
      break;
    case Kind::kDelete:
      if (p.kind == Kind::kSave && !p.mayBeOnDisk) {
        // A session that ends before its row was ever written: nothing to
        // write, nothing to retry.
        pending_.erase(it);
        if (wasSave) --saves_;
        return;
      }
      // Here the file may hold a row for the port, so the removal has to be written even if a save
      // was pending.
      p = std::move(later);
      break;
    case Kind::kUpdate:
      if (p.kind == Kind::kDelete) break;  // the session has ended
      // Folded into a pending save, the new values simply become part of the row to insert;
      // changesOf ignores the two flags for a save.
      if (later.setQuovel) {
        p.row.quovelAddr = later.row.quovelAddr;
        p.row.quovelLocal = later.row.quovelLocal;
        p.setQuovel = true;
      }
      if (later.setActive) {
        p.row.lastActiveMs = later.row.lastActiveMs;
        p.setActive = true;
      }
      break;
  }
  const bool isSave = p.kind == Kind::kSave;
  if (isSave && !wasSave) ++saves_;
  if (!isSave && wasSave) --saves_;
}

void StateWriter::add(const StateChange& c) {
  // Counts each change, also one that merge folds away: this is a position, not the size of
  // pending_.
  ++queued_;
  Pending p;
  switch (c.kind) {
    case StateChange::Kind::kSave:
      p.kind = Pending::Kind::kSave;
      p.row = c.row;
      break;
    case StateChange::Kind::kDelete:
      p.kind = Pending::Kind::kDelete;
      break;
    case StateChange::Kind::kQuovelAddr:
      p.kind = Pending::Kind::kUpdate;
      p.row.quovelAddr = c.row.quovelAddr;
      p.row.quovelLocal = c.row.quovelLocal;
      p.setQuovel = true;
      break;
    case StateChange::Kind::kLastActive:
      p.kind = Pending::Kind::kUpdate;
      p.row.lastActiveMs = c.row.lastActiveMs;
      p.setActive = true;
      break;
  }
  merge(c.port, std::move(p));
}

void StateWriter::countNotDurable() {
  // While writes work, a row not yet written is moments away and its
  // answer waits for it: only a failure makes sessions not durable.
  notDurable_.store(failing_ ? saves_ : 0, std::memory_order_relaxed);
}

void StateWriter::Add(StateChange c) {
  absl::MutexLock lk(&mu_);
  if (stopped_) return;
  add(c);
  countNotDurable();
}

void StateWriter::Add(std::vector<StateChange> cs) {
  if (cs.empty()) return;
  // Held over the whole loop, so the writer cannot take a batch between two changes of one call.
  absl::MutexLock lk(&mu_);
  if (stopped_) return;
  for (const StateChange& c : cs) add(c);
  countNotDurable();
}

void StateWriter::AfterWrite(std::function<void()> done) {
  {
    absl::MutexLock lk(&mu_);
    // While writes fail, waiting would only hold the answer back for a
    // retry that may fail as well.
    if (!stopped_ && !failing_ && done_ < queued_) {
      // With queued_ at 7 and done_ at 4, this waits for the end of a round that took changes up
      // to 7 or beyond.
      waiters_.emplace_back(queued_, std::move(done));
      return;
    }
  }
  // Runs without mu_, so `done` may itself call Add.
  done();
}

// Needs the thread that Start creates, and must not be called from a callback on that thread,
// which would then wait for itself.
void StateWriter::Flush() {
  absl::Notification flushed;
  {
    absl::MutexLock lk(&mu_);
    if (stopped_ || done_ >= queued_) return;
    // Now, also while writes fail (no waiting for the retry time).
    flushWanted_ = true;
    // Capturing the local by reference works because this frame does not return before the
    // callback has run.
    waiters_.emplace_back(queued_, [&flushed] { flushed.Notify(); });
  }
  flushed.WaitForNotification();
}

void StateWriter::Stop() {
  {
    absl::MutexLock lk(&mu_);
    if (stopped_) return;
    stopped_ = true;  // nothing is queued from here on
    stopping_ = true;
  }
  // Joined without mu_, which run() needs for its last round.
  if (thread_.joinable()) thread_.join();
}

std::string StateWriter::Failure() const {
  absl::MutexLock lk(&mu_);
  return failing_ ? failure_ : "";
}

std::vector<std::function<void()>> StateWriter::readyWaiters() {
  std::vector<std::function<void()>> ready;
  // queued_ only grows, so waiters_ is in ascending order and the first one not ready ends the
  // search.
  while (!waiters_.empty() && waiters_.front().first <= done_) {
    ready.push_back(std::move(waiters_.front().second));
    waiters_.pop_front();
  }
  return ready;
}

std::vector<StateChange> StateWriter::changesOf(int64_t port, const Pending& p) {
  switch (p.kind) {
    case Pending::Kind::kSave: {
      StateChange c = StateChange::Save(p.row);
      c.port = port;
      return {c};
    }
    case Pending::Kind::kDelete:
      return {StateChange::Delete(port)};
    case Pending::Kind::kUpdate: {
      std::vector<StateChange> cs;
      if (p.setQuovel) {
        cs.push_back(StateChange::QuovelAddr(static_cast<int>(port), p.row.quovelAddr,
                                             p.row.quovelLocal));
      }
      if (p.setActive) {
        cs.push_back(StateChange::LastActive(static_cast<int>(port), p.row.lastActiveMs));
      }
      return cs;
    }
  }
  return {};
}

StateWriter::Batch StateWriter::write(const Batch& batch, Err* err) {
  std::vector<StateChange> all;
  for (const auto& [port, p] : batch) {
    for (StateChange& c : changesOf(port, p)) all.push_back(std::move(c));
  }
  int code = 0;
  // All or none: after a failure nothing of the batch is in the file, so each entry can be tried
  // again from the start.
  Err e = store_->Apply(all, &code);
  if (!e) return {};
  *err = e;
  if (!StateStore::IsChangeFault(code)) return batch;  // the file: every change fails alike
  // One change at fault must not hold the others back.
  Batch failed;
  for (const auto& entry : batch) {
    // An entry's changes share a transaction, so an update of both address and activity lands or
    // fails whole.
    if (Err one = store_->Apply(changesOf(entry.first, entry.second))) {
      *err = one;
      failed.push_back(entry);
    }
  }
  return failed;
}

void StateWriter::run() {
  for (;;) {
    Batch batch;
    uint64_t upTo = 0;
    bool last = false;
    {
      absl::MutexLock lk(&mu_);
      auto wanted = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || flushWanted_;
      };
      auto work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || flushWanted_ || !pending_.empty();
      };
      for (;;) {
        if (stopping_ || flushWanted_) break;
        if (pending_.empty()) {
          mu_.Await(absl::Condition(&work));
          continue;
        }
        if (!failing_ || absl::Now() >= retryAt_) break;
        // Writes fail: the next try at its time, however much comes in.
        mu_.AwaitWithDeadline(absl::Condition(&wanted), retryAt_);
      }
      // Read in the same locked section that empties pending_. Stop bars new changes as it sets
      // stopping_, so the last round sees everything ever queued.
      last = stopping_;
      flushWanted_ = false;
      // Fixed before the write, as queued_ may move on during it: with 10 queued now and 3 added
      // meanwhile, done_ becomes 10 and a waiter for 13 stays.
      upTo = queued_;
      batch.reserve(pending_.size());
      for (auto& entry : pending_) {
        // Once pending_ is emptied, this alone tells merge that a row for the port may be about to
        // land.
        inflight_.insert(entry.first);
        batch.emplace_back(entry.first, std::move(entry.second));
      }
      pending_.clear();
    }

    Err err;
    Batch failed = batch.empty() ? Batch{} : write(batch, &err);

    std::vector<std::function<void()>> ready;
    std::string line;
    {
      absl::MutexLock lk(&mu_);
      inflight_.clear();
      for (const auto& [port, p] : batch) {
        // Takes out all saves of the batch; the failed ones are counted again below. With 5 in
        // flight and 2 failed, 2 remain.
        if (p.kind == Pending::Kind::kSave) --saves_;
      }
      // What failed is older than what came in meanwhile.
      for (auto& [port, p] : failed) {
        auto it = pending_.find(port);
        if (it == pending_.end()) {
          if (p.kind == Pending::Kind::kSave) ++saves_;
          pending_.emplace(port, std::move(p));
          continue;
        }
        // The newer change is lifted out and merged on top of the failed one. If a first save
        // failed and a delete came in meanwhile, the two cancel and nothing is left to write.
        Pending later = std::move(it->second);
        if (later.kind == Pending::Kind::kSave) --saves_;
        pending_.erase(it);
        if (p.kind == Pending::Kind::kSave) ++saves_;
        pending_.emplace(port, std::move(p));
        merge(port, std::move(later));
      }
      const absl::Time now = absl::Now();
      if (!failed.empty()) {
        if (last) {
          // The stop says what is lost.
        } else if (!failing_) {
          failingSince_ = now;
          remindAt_ = now + kRemindEvery;
          line = "state: " + err.Text() +
                 "; retrying every second. Until it works again, sessions opened now are not "
                 "on disk: a stop or crash loses them (quovel_proxy_sessions_not_durable)";
        } else if (now >= remindAt_) {
          remindAt_ = now + kRemindEvery;
          line = "state: still failing after " + since(now - failingSince_) + ": " + err.Text() +
                 "; " + std::to_string(saves_) + " sessions not on disk";
        }
        failing_ = true;
        failure_ = err.Text();
        retryAt_ = now + kRetryEvery;
      } else if (failing_ && !batch.empty()) {
        // Needs a batch that was really written: an empty round, which Flush can cause, proves
        // nothing about the disk.
        failing_ = false;
        failure_.clear();
        line = "state: writing " + store_->path() + " again after " +
               since(now - failingSince_) + "; every session is on disk";
      }
      // Comes after failing_ and saves_ have settled, since it reads both.
      countNotDurable();
      // Advances after a failure too, so a failed write does not hold back its waiters.
      done_ = upTo;
      ready = readyWaiters();
      if (last) {
        // Nothing more is tried: every waiter goes now.
        for (auto& w : waiters_) ready.push_back(std::move(w.second));
        waiters_.clear();
      }
    }
    // Logging and callbacks run without mu_, since a callback may queue further changes.
    if (!line.empty()) log::Print(line);
    for (auto& done : ready) done();
    if (last) return;
  }
}

}  // namespace quovel::proxy
