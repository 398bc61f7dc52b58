/*
 * Latches the first reason under a mutex and hands it to the stored function, which runs outside
 * the lock.
 */
#include "helper/session_end.h"

#include <utility>

namespace quovel::helper {

void SessionEnd::Fire(std::string why) {
  std::function<void(const std::string&)> fn;
  std::string text;
  {
    absl::MutexLock lk(&mu_);
    if (fired_) return;
    fired_ = true;
    why_ = std::move(why);
    text = why_;
    fn = std::move(fn_);
    fn_ = nullptr;
  }
  // Called after the lock is released, so the function may itself call Fired, Why or ClearOnFire;
  // absl::Mutex is not reentrant, and they would deadlock.
  if (fn) fn(text);
}

bool SessionEnd::Fired() const {
  absl::MutexLock lk(&mu_);
  return fired_;
}

std::string SessionEnd::Why() const {
  absl::MutexLock lk(&mu_);
  return why_;
}

void SessionEnd::ClearOnFire() {
  absl::MutexLock lk(&mu_);
  fn_ = nullptr;
}

void SessionEnd::OnFire(std::function<void(const std::string& why)> fn) {
  std::string text;
  {
    absl::MutexLock lk(&mu_);
    if (!fired_) {
      fn_ = std::move(fn);
      return;
    }
    text = why_;
  }
  fn(text);
}

}  // namespace quovel::helper
