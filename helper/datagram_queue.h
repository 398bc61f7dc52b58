// DatagramQueue: the bounded first-in first-out queue of datagrams from
// mosh-server on their way to the proxy (RunGRPCSupervisor's toProxyChan).
// One producer whose put never waits (a full queue drops the new element)
// and one consumer at a time, the sender of the current stream.
//
// The consumer is not a thread blocked on the queue: it is a Sink that the
// queue hands elements to, one at a time. A put that finds the sink idle
// hands its element over at once, on the producer's thread; a sink that has
// finished with an element asks for the next one. So a datagram that finds
// the stream idle is on its way without waking any thread, and one that
// comes while a write is in progress waits here, in order.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quovel::helper {

class DatagramQueue {
 public:
  // The consumer of the current stream.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Takes over one element, taken from the queue. Called without the
    // queue's lock and never while the sink still holds an element: after
    // each element the sink calls Next (or Detach) before it gets another.
    virtual void Deliver(std::string&& item) = 0;
  };

  // What Next found.
  enum class NextResult {
    kItem,     // the next element is in *out: the sink holds it now
    kIdle,     // nothing waits: the sink is idle until a put hands it one
    kStopped,  // the sink was detached while it held its element
  };
  // What Detach found.
  enum class DetachResult {
    kNotAttached,  // already detached
    kIdle,         // it was attached and held no element
    kBusy,         // it was attached and held an element (it finds out in Next)
  };

  explicit DatagramQueue(size_t capacity) : ring_(capacity) {}
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // Puts `item` without waiting: hands it straight to an idle sink, or
  // queues it. False (and `item` untouched) when the queue is full and the
  // element is dropped.
  bool TryPut(std::string&& item) {
    std::shared_ptr<Sink> hand;
    {
      absl::MutexLock lk(&mu_);
      if (sink_ && !busy_) {
        // An idle sink means nothing waits in the queue.
        busy_ = true;
        hand = sink_;
      } else {
        if (size_ == ring_.size()) return false;
        ring_[(head_ + size_) % ring_.size()] = std::move(item);
        ++size_;
        return true;
      }
    }
    hand->Deliver(std::move(item));
    return true;
  }

  // Makes `sink` the consumer and hands it the first waiting element, if
  // any. The previous sink must have been detached.
  void Attach(std::shared_ptr<Sink> sink) {
    std::string item;
    {
      absl::MutexLock lk(&mu_);
      sink_ = sink;
      busy_ = size_ > 0;
      if (!busy_) return;
      popLocked(&item);
    }
    sink->Deliver(std::move(item));
  }

  // Called by `sink` once it is done with the element it held.
  NextResult Next(const Sink* sink, std::string* out) {
    absl::MutexLock lk(&mu_);
    if (sink_.get() != sink) return NextResult::kStopped;
    if (size_ == 0) {
      busy_ = false;
      return NextResult::kIdle;
    }
    popLocked(out);
    return NextResult::kItem;
  }

  // Detaches `sink`: no element is handed to it any more. What it holds is
  // its own; what waits in the queue stays for the next sink.
  DetachResult Detach(const Sink* sink) {
    std::shared_ptr<Sink> old;  // released after the lock
    absl::MutexLock lk(&mu_);
    if (sink_.get() != sink) return DetachResult::kNotAttached;
    old.swap(sink_);
    bool wasBusy = busy_;
    busy_ = false;
    return wasBusy ? DetachResult::kBusy : DetachResult::kIdle;
  }

  // How many elements wait (not counting one that a sink holds).
  size_t Size() const {
    absl::MutexLock lk(&mu_);
    return size_;
  }

 private:
  void popLocked(std::string* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    *out = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }

  mutable absl::Mutex mu_;
  std::vector<std::string> ring_ ABSL_GUARDED_BY(mu_);
  size_t head_ ABSL_GUARDED_BY(mu_) = 0;
  size_t size_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Sink> sink_ ABSL_GUARDED_BY(mu_);
  bool busy_ ABSL_GUARDED_BY(mu_) = false;  // sink_ holds an element
};

}  // namespace quovel::helper
