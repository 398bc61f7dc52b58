// The one thread that writes to the state directory. The threads that
// serve quovel and relay datagrams only queue their changes here (a
// session opened or closed, a new quovel address, a batch of last
// activity) and never wait for the disk; the writer commits whatever has
// queued up in one transaction, so that a burst of opens costs one commit,
// not one each. What should not go out before its change is on disk (the
// answer that hands out a new session) is handed to AfterWrite, which runs
// it on the writer's thread once the change is committed.
//
// A write that fails (a full disk, an I/O error) is kept and tried again
// every second until it succeeds; the service goes on meanwhile. What is
// kept is one pending change per session (a port), merged with the
// changes that come after it, so that memory does not grow however long
// the disk refuses, and a session that closes before its row was ever
// written needs no write at all. While writes fail, AfterWrite does not
// wait (a session still opens and works, without its row), and the
// sessions whose row is missing are counted (NotDurable): a stop or crash
// before the retry succeeds loses them. One log line says when writing
// starts failing, one a minute while it goes on, one when it works again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include "proxy/state_store.h"

namespace quovel::proxy {

class StateWriter {
 public:
  // How often a failed write is tried again, and how often the log says
  // that writing still fails.
  static constexpr absl::Duration kRetryEvery = absl::Seconds(1);
  static constexpr absl::Duration kRemindEvery = absl::Minutes(1);

  explicit StateWriter(StateStore* store) : store_(store) {}
  ~StateWriter() { Stop(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void Start();
  // Queues changes, in order; never blocks on the disk. Ignored after Stop.
  void Add(StateChange c);
  void Add(std::vector<StateChange> cs);
  // Runs `done` once everything queued before the call has been written,
  // or its write has failed: at once on the caller's thread when nothing
  // is pending, while writes are failing, or once the writer has stopped;
  // else on the writer's thread. `done` must be quick (send an answer).
  void AfterWrite(std::function<void()> done);
  // Returns once everything queued before the call has been tried (at once
  // also while writes are failing) and the AfterWrite callbacks before it
  // have run.
  void Flush();
  // Tries once more what is pending, even while writes are failing, and
  // ends the thread (idempotent). What is still pending then is not
  // written.
  void Stop();

  // Open sessions whose row is not in the file because writing it failed
  // or (while writes fail) was not waited for. No lock.
  uint64_t NotDurable() const { return notDurable_.load(std::memory_order_relaxed); }
  // Why the last write failed; empty when it succeeded.
  std::string Failure() const;

 private:
  // The change a port waits for: its whole row, updates to its row, or its
  // removal.
  struct Pending {
    enum class Kind { kSave, kUpdate, kDelete };
    Kind kind = Kind::kSave;
    StoredSession row;          // kSave: the row; kUpdate: the fields below
    bool setQuovel = false;     // kUpdate: row.quovelAddr and quovelLocal
    bool setActive = false;     // kUpdate: row.lastActiveMs
    bool mayBeOnDisk = false;   // kSave: an older row of the port may be in the file
  };
  using Batch = std::vector<std::pair<int64_t, Pending>>;

  void run();
  // Merges `later` (the newer) into what is pending for `port`.
  void merge(int64_t port, Pending later) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void add(const StateChange& c) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void countNotDurable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes the waiters whose changes are done with.
  std::vector<std::function<void()>> readyWaiters() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes the batch in one transaction; when one change of it is at fault
  // (not the file), each alone. Returns what failed, with the last error.
  Batch write(const Batch& batch, Err* err);
  static std::vector<StateChange> changesOf(int64_t port, const Pending& p);

  StateStore* const store_;
  std::thread thread_;
  mutable absl::Mutex mu_;
  std::unordered_map<int64_t, Pending> pending_ ABSL_GUARDED_BY(mu_);
  std::unordered_set<int64_t> inflight_ ABSL_GUARDED_BY(mu_);  // ports being written now
  uint64_t saves_ ABSL_GUARDED_BY(mu_) = 0;  // kSave among pending_ and in flight
  uint64_t queued_ ABSL_GUARDED_BY(mu_) = 0;  // changes ever queued
  uint64_t done_ ABSL_GUARDED_BY(mu_) = 0;    // of those, tried
  // AfterWrite callbacks with the count of queued changes they wait for.
  std::deque<std::pair<uint64_t, std::function<void()>>> waiters_ ABSL_GUARDED_BY(mu_);
  bool failing_ ABSL_GUARDED_BY(mu_) = false;
  std::string failure_ ABSL_GUARDED_BY(mu_);
  absl::Time failingSince_ ABSL_GUARDED_BY(mu_);
  absl::Time retryAt_ ABSL_GUARDED_BY(mu_);
  absl::Time remindAt_ ABSL_GUARDED_BY(mu_);
  bool flushWanted_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> notDurable_{0};
};

}  // namespace quovel::proxy
