/*
 * Parses the port range option and hands out ports from a queue whose entries are paired with
 * per-port flags. Take pops the head, Claim only marks a port and leaves its entry for Take to
 * discard, and Release appends a port unless its entry is still queued. freeCount_ follows the
 * kTaken flags, not the queue length, and fresh_ counts the untouched prefix that JumpBy may
 * rotate. All of this state is guarded by mu_.
 */
#include "proxy/port_range.h"

#include <algorithm>
#include <cstdlib>

namespace quovel::proxy {

namespace {

// A port number: digits only, 1 to 65535; -1 otherwise.
int parsePort(const std::string& s) {
  // Five digits at most keep atoi far from overflow; 99999 still parses and fails the range check
  // below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  int n = std::atoi(s.c_str());
  return n >= 1 && n <= 65535 ? n : -1;
}

}  // namespace

Err ParsePortRange(const std::string& text, int* low, int* high) {
  const std::string lead = "invalid value \"" + text + "\" for --public-ports: ";
  size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == text.size()) {
    return Err::New(lead + "want LOW-HIGH, e.g. 60000-61000");
  }
  int lo = parsePort(text.substr(0, dash));
  int hi = parsePort(text.substr(dash + 1));
  if (lo < 0 || hi < 0) return Err::New(lead + "ports are numbers from 1 to 65535");
  if (lo > hi) return Err::New(lead + "LOW is above HIGH");
  *low = lo;
  *high = hi;
  return {};
}

PortRange::PortRange(int low, int high, int first) : low_(low), high_(high) {
  // Needs low <= high, which ParsePortRange ensures.
  size_t n = static_cast<size_t>(high - low + 1);
  state_.assign(n, kQueued);
  // For 60000-61000 and first 60990, start is 990: the queue runs 60990 to 61000, then 60000 to
  // 60989.
  size_t start = first >= low && first <= high ? static_cast<size_t>(first - low) : 0;
  for (size_t i = 0; i < n; ++i) {
    free_.push_back(static_cast<uint16_t>(low + static_cast<int>((start + i) % n)));
  }
  freeCount_ = n;
  fresh_ = n;
  rng_.seed(std::random_device{}());
}

std::string PortRange::Text() const { return std::to_string(low_) + "-" + std::to_string(high_); }

int PortRange::Take() {
  absl::MutexLock lk(&mu_);
  while (!free_.empty()) {
    int port = free_.front();
    free_.pop_front();
    // Released ports are appended behind the constructor's entries, so while fresh_ is above 0 the
    // popped entry is one of those.
    if (fresh_ > 0) --fresh_;
    uint8_t& st = state_[static_cast<size_t>(port - low_)];
    st &= static_cast<uint8_t>(~kQueued);
    if (st & kTaken) continue;  // claimed while it waited in the queue
    st |= kTaken;
    --freeCount_;
    return port;
  }
  return 0;
}

bool PortRange::Claim(int port) {
  absl::MutexLock lk(&mu_);
  if (!Contains(port)) return outside_.insert(port).second;
  uint8_t& st = state_[static_cast<size_t>(port - low_)];
  if (st & kTaken) return false;
  st |= kTaken;  // it stays in the queue; Take skips it
  --freeCount_;
  return true;
}

void PortRange::Release(int port) {
  absl::MutexLock lk(&mu_);
  if (!Contains(port)) {
    outside_.erase(port);
    return;
  }
  uint8_t& st = state_[static_cast<size_t>(port - low_)];
  if (!(st & kTaken)) return;
  st &= static_cast<uint8_t>(~kTaken);
  ++freeCount_;
  // A port claimed and released before Take reached its entry keeps that place; pushing it again
  // would queue it twice.
  if (!(st & kQueued)) {
    st |= kQueued;
    free_.push_back(static_cast<uint16_t>(port));
  }
}

void PortRange::Jump() {
  uint64_t draw;
  {
    absl::MutexLock lk(&mu_);
    draw = rng_();
  }
  // JumpBy locks mu_ itself and absl::Mutex is not reentrant, so the draw's lock is released
  // first.
  JumpBy(draw);
}

void PortRange::JumpBy(uint64_t draw) {
  absl::MutexLock lk(&mu_);
  // Also keeps the modulo below from dividing by zero.
  if (fresh_ < 2) return;
  const auto head = free_.begin();
  // With five fresh ports 60000 to 60004 and a draw of 7, 7 % 5 = 2 puts 60002 at the head;
  // released ports behind them keep their order.
  std::rotate(head, head + static_cast<std::ptrdiff_t>(draw % fresh_),
              head + static_cast<std::ptrdiff_t>(fresh_));
}

size_t PortRange::FreeCount() const {
  absl::MutexLock lk(&mu_);
  return freeCount_;
}

}  // namespace quovel::proxy
