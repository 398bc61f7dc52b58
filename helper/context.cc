#include "helper/context.h"

#include <vector>

namespace helper {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    std::weak_ptr<Context> weak = child;
    uint64_t id = parent->OnDone([weak] {
      if (auto c = weak.lock()) c->fire();
    });
    child->parent_ = parent;
    child->parentHook_ = id;
  }
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->fire();
  };
  return {child, cancel};
}

Context::~Context() {
  if (parentHook_ != 0) {
    if (auto p = parent_.lock()) p->RemoveOnDone(parentHook_);
  }
}

void Context::fire() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return;
    done_ = true;
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
  // Once fired, the link to the parent is no longer needed.
  if (parentHook_ != 0) {
    if (auto p = parent_.lock()) p->RemoveOnDone(parentHook_);
  }
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return done_; });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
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
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

}  // namespace helper
