/*
 * Runs one thread per completion queue, each passing completions to the tag that started them, and
 * counts the live calls. Stop waits for that count to reach zero while the threads still deliver
 * completions, and only then closes the queues.
 */
#include "proxy/grpc_server_loop.h"

#include <pthread.h>

#include "base/log.h"

namespace quovel::proxy {

GrpcServerLoop::GrpcServerLoop(int threads) {
  // hardware_concurrency may return 0 when the core count is unknown; one thread is used then.
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads_ = static_cast<size_t>(threads > 0 ? threads : 1);
}

GrpcServerLoop::~GrpcServerLoop() {
  if (!stopped_ && !workers_.empty()) {
    if (!Stop(std::chrono::seconds(10))) {
      // Calls that could still start operations: the queues must stay.
      for (auto& w : workers_) w.detach();
      for (auto& q : queues_) q.release();
    }
  }
}

void GrpcServerLoop::AddTo(grpc::ServerBuilder* b) {
  for (size_t i = 0; i < threads_; ++i) queues_.push_back(b->AddCompletionQueue());
}

void GrpcServerLoop::ForEachQueue(const std::function<void(grpc::ServerCompletionQueue*)>& f) {
  for (auto& q : queues_) f(q.get());
}

void GrpcServerLoop::Start() {
  for (size_t i = 0; i < queues_.size(); ++i) {
    grpc::ServerCompletionQueue* cq = queues_[i].get();
    workers_.emplace_back([this, cq] { run(cq); });
    pthread_setname_np(workers_.back().native_handle(), ("grpc-cq-" + std::to_string(i)).c_str());
  }
}

void GrpcServerLoop::run(grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<GrpcTag*>(tag)->Done(ok);
}

void GrpcServerLoop::Hold() {
  absl::MutexLock lk(&mu_);
  ++held_;
}

void GrpcServerLoop::Release() {
  absl::MutexLock lk(&mu_);
  --held_;
}

bool GrpcServerLoop::Stop(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  {
    absl::MutexLock lk(&mu_);
    // Requests still waiting for a client count too, since each call object takes its hold when
    // created. Release needs no signal: absl rechecks the condition when the mutex is unlocked.
    if (!mu_.AwaitWithTimeout(absl::Condition(this, &GrpcServerLoop::noneHeld),
                              absl::FromChrono(limit))) {
      log::Print("gRPC: " + std::to_string(held_) +
                 " calls still open after the server stopped; their threads are left running");
      return false;
    }
  }
  // Next returns false only once a queue is shut down and drained, so the joins must come after
  // this.
  for (auto& q : queues_) q->Shutdown();
  for (auto& w : workers_) w.join();
  workers_.clear();
  queues_.clear();
  stopped_ = true;
  return true;
}

}  // namespace quovel::proxy
