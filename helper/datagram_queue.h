// toProxyChan: the bounded first-in first-out queue of datagrams from
// mosh-server on their way to the proxy. One producer whose put never waits
// (a full queue drops the new element) and one consumer at a time whose take
// waits together with a per-stream stop signal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace helper {

class DatagramQueue {
 public:
  // A one-shot stop signal that a take can wait on; fired through Stop.
  class StopSignal {
    friend class DatagramQueue;
    bool fired_ = false;  // guarded by the queue's lock
  };

  explicit DatagramQueue(size_t capacity) : ring_(capacity) {}
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // Puts `item` without waiting; false (and `item` untouched) when the queue
  // is full and the element is dropped.
  bool TryPut(std::string&& item) {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (size_ == ring_.size()) return false;
      ring_[(head_ + size_) % ring_.size()] = std::move(item);
      ++size_;
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Waits until an element can be taken or `stop` has fired. Returns true
  // with the element in `out`, or false once `stop` has fired. When both are
  // ready either may happen.
  bool Take(std::string* out, const StopSignal& stop) {
    std::unique_lock<std::mutex> lk(mu_);
    while (size_ == 0 && !stop.fired_) {
      waiting_ = true;
      cv_.wait(lk);
      waiting_ = false;
    }
    if (size_ == 0) return false;
    *out = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return true;
  }

  // Fires `stop`, waking a take that waits on it.
  void Stop(StopSignal& stop) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop.fired_ = true;
    }
    cv_.notify_all();
  }

  // Whether `stop` has fired, without waiting.
  bool Stopped(const StopSignal& stop) const {
    std::lock_guard<std::mutex> lk(mu_);
    return stop.fired_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return size_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool waiting_ = false;
};

}  // namespace helper
