#include "helper/context.h"

#include <chrono>
#include <utility>

namespace quovel::helper {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = child;
    // The parent may fire on another thread, and so run the hook, before
    // OnDone has returned: the link is written under the child's lock, and
    // only when the child has not fired yet (then the parent has fired too,
    // and holds no hook to remove).
    uint64_t id = parent->OnDone([weak] {
      if (auto c = weak.lock()) c->fire();
    });
    absl::MutexLock lk(&child->mu_);
    if (!child->done_) {
      child->parent_ = parent;
      child->parentHook_ = id;
    }
  }
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->fire();
  };
  return {child, cancel};
}

Context::~Context() { unlinkParent(); }

void Context::unlinkParent() {
  std::weak_ptr<Context> parent;
  uint64_t hook;
  {
    absl::MutexLock lk(&mu_);
    parent.swap(parent_);
    hook = std::exchange(parentHook_, 0);
  }
  if (hook != 0) {
    if (auto p = parent.lock()) p->RemoveOnDone(hook);
  }
}

void Context::fire() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    absl::MutexLock lk(&mu_);
    if (done_) return;
    done_ = true;
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
  // Once fired, the link to the parent is no longer needed.
  unlinkParent();
}

bool Context::Done() const {
  absl::MutexLock lk(&mu_);
  return done_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // The condition variable releases and retakes mu_ around its sleep.
  struct Relock {
    absl::Mutex* mu;
    void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu->Lock(); }
    void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu->Unlock(); }
  } relock{&mu_};
  const auto deadline = std::chrono::steady_clock::now() + d;
  absl::MutexLock lk(&mu_);
  while (!done_) {
    if (cv_.wait_until(relock, deadline) == std::cv_status::timeout) return done_;
  }
  return true;
}

void Context::Wait() const {
  absl::MutexLock lk(&mu_);
  mu_.Await(absl::Condition(&done_));
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    absl::MutexLock lk(&mu_);
    if (!done_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;
  absl::MutexLock lk(&mu_);
  callbacks_.erase(id);
}

}  // namespace quovel::helper
