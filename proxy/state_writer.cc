#include "proxy/state_writer.h"

#include <pthread.h>

#include <absl/synchronization/notification.h>

#include "base/log.h"

namespace quovel::proxy {

void StateWriter::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "state-writer");
    run();
  });
}

void StateWriter::Add(StateChange c) {
  absl::MutexLock lk(&mu_);
  if (stopped_) return;
  queue_.push_back(std::move(c));
  ++queued_;
}

void StateWriter::Add(std::vector<StateChange> cs) {
  if (cs.empty()) return;
  absl::MutexLock lk(&mu_);
  if (stopped_) return;
  queued_ += cs.size();
  if (queue_.empty()) {
    queue_ = std::move(cs);
  } else {
    for (auto& c : cs) queue_.push_back(std::move(c));
  }
}

void StateWriter::AfterWrite(std::function<void()> done) {
  {
    absl::MutexLock lk(&mu_);
    if (!stopped_ && written_ < queued_) {
      waiters_.emplace_back(queued_, std::move(done));
      return;
    }
  }
  done();
}

std::vector<std::function<void()>> StateWriter::readyWaiters() {
  std::vector<std::function<void()>> ready;
  while (!waiters_.empty() && waiters_.front().first <= written_) {
    ready.push_back(std::move(waiters_.front().second));
    waiters_.pop_front();
  }
  return ready;
}

void StateWriter::Flush() {
  // Behind every callback queued so far, which have run when this one does.
  absl::Notification done;
  AfterWrite([&done] { done.Notify(); });
  done.WaitForNotification();
}

void StateWriter::Stop() {
  {
    absl::MutexLock lk(&mu_);
    if (stopped_) return;
    stopped_ = true;  // nothing is queued from here on
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void StateWriter::run() {
  std::vector<StateChange> batch;
  for (;;) {
    {
      absl::MutexLock lk(&mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return !queue_.empty() || stopping_;
      };
      mu_.Await(absl::Condition(&ready));
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
    }
    write(batch);
    std::vector<std::function<void()>> ready;
    {
      absl::MutexLock lk(&mu_);
      written_ += batch.size();
      ready = readyWaiters();
    }
    batch.clear();
    for (auto& done : ready) done();
  }
}

void StateWriter::write(const std::vector<StateChange>& batch) {
  if (!store_->Apply(batch)) return;
  size_t failed = 0;
  bool lostSave = false;
  Err first;
  for (const StateChange& c : batch) {
    if (Err e = store_->Apply({c})) {
      if (failed++ == 0) first = e;
      lostSave = lostSave || c.kind == StateChange::Kind::kSave;
    }
  }
  if (failed == 0) return;
  // One line per batch, however many changes failed (a full disk fails them all).
  log::Print("state: " + first.Text() +
             (failed > 1 ? " (and " + std::to_string(failed - 1) + " more changes not written)"
                         : "") +
             (lostSave ? "; a session opened now will not survive a restart" : ""));
}

}  // namespace quovel::proxy
