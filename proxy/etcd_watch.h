// A watch of every key under a prefix, on a thread of its own, that sees
// each change once and in order from a given revision on, across broken
// streams: after a break it opens a new stream (on another endpoint when
// one stops answering) from the revision after the last one it delivered.
// etcd never splits one revision's events between answers, so nothing is
// lost or repeated. When etcd has compacted its history past that revision
// the changes in between are gone: the watch says so (onCompacted) and
// ends, and its owner must read the prefix again and start a new watch.
//
// Nothing here may be called on a thread that relays datagrams: Stop joins
// the watch's thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "proxy/etcd_client.h"

namespace quovel::proxy {

struct EtcdEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  // For a delete: the key, and the revision of the delete as modRevision.
  EtcdKeyValue kv;
};

struct EtcdWatchOptions {
  std::string prefix;
  // The first revision to report (1 or more): usually one past the
  // revision of a read of the prefix.
  int64_t startRevision = 0;
  // The changes of one or more whole revisions, in order, on the watch's
  // thread. It must not take long (it holds up the watch) and must not call
  // Stop.
  std::function<void(std::vector<EtcdEvent> events)> onEvents;
  // etcd has compacted its history past the revision the watch needs next
  // (`compactRevision` is the oldest it still has): changes were missed and
  // the watch has ended. On the watch's thread; must not call Stop.
  std::function<void(int64_t compactRevision)> onCompacted;
};

class EtcdWatch {
 public:
  // Starts the watch's thread. `client` must outlive the watch.
  static Err Start(EtcdClient* client, EtcdWatchOptions opts, std::unique_ptr<EtcdWatch>* out);
  // Stops (as Stop).
  ~EtcdWatch();
  EtcdWatch(const EtcdWatch&) = delete;
  EtcdWatch& operator=(const EtcdWatch&) = delete;

  // Ends the watch: no callback runs after it returns. Idempotent.
  void Stop();
  // The revision the watch reports next (or resumes from after a break).
  int64_t NextRevision() const { return next_.load(std::memory_order_acquire); }
  // Streams opened so far: 1 while the first one lasts.
  uint64_t Streams() const { return streams_.load(std::memory_order_relaxed); }
  // The watch ended because of a compaction.
  bool Compacted() const { return compacted_.load(std::memory_order_acquire); }

 private:
  EtcdWatch(EtcdClient* client, EtcdWatchOptions opts);
  void run();
  // Waits for `d` or Stop; false on Stop.
  bool pause(EtcdClock::duration d);

  EtcdClient* const client_;
  const EtcdWatchOptions opts_;
  const std::string rangeEnd_;
  std::atomic<int64_t> next_;
  std::atomic<uint64_t> streams_{0};
  std::atomic<bool> compacted_{false};

  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> cancel_ ABSL_GUARDED_BY(mu_);  // ends the stream in use
  std::thread thread_;
};

}  // namespace quovel::proxy
