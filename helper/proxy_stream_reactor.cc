#include "helper/proxy_stream_reactor.h"

#include <pthread.h>

#include <thread>
#include <utility>
#include <vector>

namespace quovel::helper {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

namespace {

thread_local bool tOnQueueThread = false;

// Tells a trailers-only answer (the call ended without response headers)
// from headers that came first, as the callback API itself does.
class TrailersOnlyProbe final : public grpc::ClientUnaryReactor {
 public:
  static bool Check(const grpc_call* call) {
    static const TrailersOnlyProbe probe{};
    return probe.InternalTrailersOnly(call);
  }
};

// The reaper's thread and what waits for it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // lives as long as the process
    return *r;
  }
  void Run(std::function<void()> fn) {
    absl::MutexLock lk(&mu_);
    items_.push_back(std::move(fn));
  }

 private:
  Reaper() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        absl::MutexLock lk(&mu_);
        mu_.Await(absl::Condition(this, &Reaper::hasItems));
        batch.swap(items_);
      }
      for (auto& fn : batch) fn();
      batch.clear();
    }
  }
  bool hasItems() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !items_.empty(); }

  absl::Mutex mu_;
  std::vector<std::function<void()>> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

grpc::CompletionQueue* ProxyStreamReactor::queue() {
  // Both live as long as the process.
  static grpc::CompletionQueue* cq = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread(runQueue, q).detach();
    return q;
  }();
  return cq;
}

void ProxyStreamReactor::runQueue(grpc::CompletionQueue* q) {
  pthread_setname_np(pthread_self(), "quovel-grpc");
  tOnQueueThread = true;
  void* tag;
  bool ok;
  while (q->Next(&tag, &ok)) {
    auto* t = static_cast<Tag*>(tag);
    t->reactor->complete(t->op, ok);
  }
}

void ProxyStreamReactor::RunOnReaper(std::function<void()> fn) { Reaper::Get().Run(std::move(fn)); }

void ProxyStreamReactor::StartCall() {
  {
    absl::MutexLock lk(&callMu_);
    pendingOps_ += 2;
  }
  rw_->StartCall(&tagStart_);
  rw_->ReadInitialMetadata(&tagHeader_);
}

void ProxyStreamReactor::StartRead(ProxyDataResponse* resp) {
  {
    absl::MutexLock lk(&callMu_);
    ++pendingOps_;
    // A read started before the headers would ask for them a second time.
    if (!headerRead_) {
      deferredRead_ = resp;
      return;
    }
  }
  rw_->Read(resp, &tagRead_);
}

void ProxyStreamReactor::StartWrite(const ProxyDataRequest* req) {
  {
    absl::MutexLock lk(&callMu_);
    ++pendingOps_;
    // The start sends the request headers with the same operation set that
    // a write uses: a write waits until the start has completed.
    if (!started_) {
      deferredWrite_ = req;
      return;
    }
  }
  rw_->Write(*req, &tagWrite_);
}

void ProxyStreamReactor::AddMultipleHolds(int n) {
  absl::MutexLock lk(&callMu_);
  pendingOps_ += n;
}

void ProxyStreamReactor::RemoveHold() { release(); }

void ProxyStreamReactor::release() {
  {
    absl::MutexLock lk(&callMu_);
    --pendingOps_;
    if (pendingOps_ > 0 || !finished_ || doneRun_) return;
    doneRun_ = true;
  }
  if (tOnQueueThread) {
    OnDone(finalStatus_);
  } else {
    // The stream keeps itself alive until OnDone.
    RunOnReaper([this] { OnDone(finalStatus_); });
  }
}

void ProxyStreamReactor::complete(Op op, bool ok) {
  switch (op) {
    case Op::kStart: {
      const ProxyDataRequest* deferred;
      {
        absl::MutexLock lk(&callMu_);
        started_ = true;
        deferred = deferredWrite_;
        deferredWrite_ = nullptr;
      }
      if (deferred) rw_->Write(*deferred, &tagWrite_);
      break;
    }
    case Op::kHeader: {
      bool trailersOnly = ok && TrailersOnlyProbe::Check(context_.c_call());
      ProxyDataResponse* deferred;
      {
        absl::MutexLock lk(&callMu_);
        headerRead_ = true;
        deferred = deferredRead_;
        deferredRead_ = nullptr;
      }
      rw_->Finish(&finalStatus_, &tagFinish_);
      if (deferred) rw_->Read(deferred, &tagRead_);
      OnReadInitialMetadataDone(ok && !trailersOnly);
      break;
    }
    case Op::kRead:
      OnReadDone(ok);
      break;
    case Op::kWrite:
      OnWriteDone(ok);
      break;
    case Op::kFinish: {
      {
        absl::MutexLock lk(&callMu_);
        finished_ = true;
        if (pendingOps_ > 0 || doneRun_) return;
        doneRun_ = true;
      }
      OnDone(finalStatus_);
      return;
    }
  }
  release();
}

}  // namespace quovel::helper
