// The one thread that writes to the state directory. The threads that
// serve quovel and relay datagrams only queue their changes here (a
// session opened or closed, a new quovel address, a batch of last
// activity) and never wait for the disk; the writer commits whatever has
// queued up in one transaction, so that a burst of opens costs one commit,
// not one each. What must not go out before its change is on disk (the
// answer that hands out a new session) is handed to AfterWrite, which runs
// it on the writer's thread once the change is committed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "proxy/state_store.h"

namespace quovel::proxy {

class StateWriter {
 public:
  explicit StateWriter(StateStore* store) : store_(store) {}
  ~StateWriter() { Stop(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void Start();
  // Queues changes, in order; never blocks on the disk. Ignored after Stop.
  void Add(StateChange c);
  void Add(std::vector<StateChange> cs);
  // Runs `done` once everything queued before the call has been written
  // (or has failed, with a log line): at once on the caller's thread when
  // nothing is pending or the writer has stopped, else on the writer's
  // thread. `done` must be quick (send an answer).
  void AfterWrite(std::function<void()> done);
  // Returns once everything queued before the call has been written (or
  // has failed, with a log line) and the AfterWrite callbacks before it
  // have run.
  void Flush();
  // Flushes and ends the thread (idempotent).
  void Stop();

 private:
  void run();
  // Takes the waiters whose changes are written.
  std::vector<std::function<void()>> readyWaiters() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes one batch; on failure each change alone, so that one bad change
  // does not take the others with it.
  void write(const std::vector<StateChange>& batch);

  StateStore* const store_;
  std::thread thread_;
  absl::Mutex mu_;
  std::vector<StateChange> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t queued_ ABSL_GUARDED_BY(mu_) = 0;   // changes ever queued
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;  // of those, done with
  // AfterWrite callbacks with the count of queued changes they wait for.
  std::deque<std::pair<uint64_t, std::function<void()>>> waiters_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::proxy
