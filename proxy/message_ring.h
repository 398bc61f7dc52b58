// A bounded queue of reused protobuf messages for a stream's writes: the
// front one is being written, new ones go at the back. It grows to the
// deepest queue the stream has seen (at most its limit) and keeps its
// messages, so a queued datagram costs no allocation of ours once it has
// grown. Not locked: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace quovel::proxy {

template <typename M>
class MessageRing {
 public:
  explicit MessageRing(size_t limit) : limit_(limit) {}

  // The message to fill at the back, now counted as queued; null when
  // `limit` messages are queued already.
  M* Push() {
    if (queued_ >= limit_) return nullptr;
    if (queued_ == ring_.size()) {
      // Full: one more message, after the last queued one.
      std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
      head_ = 0;
      ring_.push_back(std::make_unique<M>());
    }
    ++queued_;
    return ring_[(head_ + queued_ - 1) % ring_.size()].get();
  }
  // The oldest queued message (Size() > 0).
  const M& Front() const { return *ring_[head_]; }
  // Drops the front message.
  void Pop() {
    head_ = (head_ + 1) % ring_.size();
    --queued_;
  }
  size_t Size() const { return queued_; }

 private:
  size_t limit_;
  std::vector<std::unique_ptr<M>> ring_;
  size_t head_ = 0;
  size_t queued_ = 0;
};

}  // namespace quovel::proxy
