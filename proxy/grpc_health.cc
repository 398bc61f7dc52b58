/*
 * Answers health checks and streams status changes from one serving flag kept under the service's
 * mutex. A Check reads the flag, replies once and deletes itself. A Watch registers with the
 * service, which calls Update on a change and End at shutdown; the watch compares the current
 * status with the last one sent and writes only a difference. Locks are taken in the order watch,
 * then service, so the service calls into its watches only after letting go of its own mutex.
 */
#include "proxy/grpc_health.h"

#include <string>
#include <vector>

namespace quovel::proxy {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch call: writes the status when the call begins and whenever it
// changes, one write at a time; ends at Shutdown or when the client goes.
class HealthWatch {
 public:
  static void Listen(HealthService* svc, grpc::ServerCompletionQueue* cq) {
    auto w = std::shared_ptr<HealthWatch>(new HealthWatch(svc, cq));
    absl::MutexLock lk(&w->mu_);
    // The watch owns itself through self_ until releaseLocked moves the reference out, since gRPC
    // holds only raw tag pointers into it.
    w->self_ = w;
    // Tells when the client has gone while no write is in flight.
    w->ctx_.AsyncNotifyWhenDone(&w->doneTag_);
    svc->async()->RequestWatch(&w->ctx_, &w->req_, &w->writer_, cq, cq, &w->acceptTag_);
  }
  ~HealthWatch() { svc_->loop()->Release(); }

  // Writes the current status if the client has not had it yet.
  void Update() {
    absl::MutexLock lk(&mu_);
    writeLocked();
  }
  // Ends the call after the current status has been written.
  void End() {
    absl::MutexLock lk(&mu_);
    ending_ = true;
    writeLocked();
  }

 private:
  HealthWatch(HealthService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq) {
    svc_->loop()->Hold();
  }

  // Decides the next operation from the state, so callers only set flags and call it. A status
  // that flips during a write is picked up by onWrite; if it goes from SERVING to NOT_SERVING and
  // back meanwhile, it equals sent_ again and nothing more is written. A changed status goes
  // before Finish, so an ending watch first reports NOT_SERVING and finishes when that write
  // completes.
  void writeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!begun_ || finished_ || writing_) return;
    HealthCheckResponse::ServingStatus now = svc_->StatusOf(req_.service());
    if (now != sent_) {
      writing_ = true;
      ++inFlight_;
      resp_.set_status(now);
      sent_ = now;
      writer_.Write(resp_, &writeTag_);
      return;
    }
    if (ending_) {
      finished_ = true;
      ++inFlight_;
      writer_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "proxy stopping"), &finishTag_);
    }
  }

  // Gives up the self-reference once the done tag is accounted for and no operation is in flight.
  // Callers receive it in a variable declared before their lock, so that the lock is released
  // before the object, and the mutex inside it, can be destroyed.
  std::shared_ptr<HealthWatch> releaseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (doneSeen_ && inFlight_ == 0) return std::move(self_);
    return nullptr;
  }

  void onAccept(bool ok) {
    std::shared_ptr<HealthWatch> last;
    if (!ok) {
      absl::MutexLock lk(&mu_);
      doneSeen_ = true;  // no call began: the done tag never comes
      last = releaseLocked();
      return;
    }
    Listen(svc_, cq_);
    {
      absl::MutexLock lk(&mu_);
      begun_ = true;
      // Counted only now, because the done tag comes only for a call that began; it keeps the
      // watch alive until onDone.
      ++inFlight_;  // the done tag
    }
    std::shared_ptr<HealthWatch> self;
    {
      absl::MutexLock lk(&mu_);
      self = self_;
    }
    // Joining before the first Update closes a gap: a status change before the join is read by
    // Update, and one after it reaches the watch through SetServing. A refusal means shutdown has
    // begun, so the watch reports the status and finishes.
    if (!svc_->AddWatch(self)) {
      End();
    } else {
      Update();
    }
  }

  void onWrite(bool ok) {
    std::shared_ptr<HealthWatch> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    writing_ = false;
    // After a failed write nothing more is started; the done tag is left to end the call.
    if (ok) writeLocked();
    last = releaseLocked();
  }

  void onFinish(bool) {
    std::shared_ptr<HealthWatch> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    last = releaseLocked();
  }

  // The call is over (finished, cancelled or broken).
  void onDone(bool) {
    // Called before taking this watch's lock; the service's map would otherwise keep the ended
    // watch alive.
    svc_->RemoveWatch(this);
    std::shared_ptr<HealthWatch> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    doneSeen_ = true;
    finished_ = true;  // nothing more to write on it
    last = releaseLocked();
  }

  HealthService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  HealthCheckRequest req_;
  grpc::ServerAsyncWriter<HealthCheckResponse> writer_{&ctx_};
  absl::Mutex mu_;
  std::shared_ptr<HealthWatch> self_ ABSL_GUARDED_BY(mu_);
  HealthCheckResponse resp_ ABSL_GUARDED_BY(mu_);
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;
  bool begun_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  bool doneSeen_ ABSL_GUARDED_BY(mu_) = false;
  // What the client has been sent; UNKNOWN is never a status of ours.
  HealthCheckResponse::ServingStatus sent_ ABSL_GUARDED_BY(mu_) = HealthCheckResponse::UNKNOWN;

  MemberTag<HealthWatch, &HealthWatch::onAccept> acceptTag_{this};
  MemberTag<HealthWatch, &HealthWatch::onWrite> writeTag_{this};
  MemberTag<HealthWatch, &HealthWatch::onFinish> finishTag_{this};
  MemberTag<HealthWatch, &HealthWatch::onDone> doneTag_{this};
};

namespace {

// One Check call.
class HealthCheck {
 public:
  // Needs no count of operations: after the accept tag exactly one reply is started, and its
  // completion deletes the object. The destructor then drops the loop's hold.
  static void Listen(HealthService* svc, grpc::ServerCompletionQueue* cq) {
    auto* c = new HealthCheck(svc, cq);
    svc->async()->RequestCheck(&c->ctx_, &c->req_, &c->responder_, cq, cq, &c->acceptTag_);
  }

 private:
  HealthCheck(HealthService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq) {
    svc_->loop()->Hold();
  }
  ~HealthCheck() { svc_->loop()->Release(); }

  void onAccept(bool ok) {
    if (!ok) {
      delete this;
      return;
    }
    Listen(svc_, cq_);
    HealthCheckResponse::ServingStatus s = svc_->StatusOf(req_.service());
    // An unknown name fails a Check with NOT_FOUND, whereas a Watch sends SERVICE_UNKNOWN as a
    // message and stays open.
    if (s == HealthCheckResponse::SERVICE_UNKNOWN) {
      responder_.FinishWithError(grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown"),
                                 &doneTag_);
      return;
    }
    resp_.set_status(s);
    responder_.Finish(resp_, grpc::Status::OK, &doneTag_);
  }

  void onDone(bool) { delete this; }

  HealthService* svc_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  HealthCheckRequest req_;
  HealthCheckResponse resp_;
  grpc::ServerAsyncResponseWriter<HealthCheckResponse> responder_{&ctx_};
  MemberTag<HealthCheck, &HealthCheck::onAccept> acceptTag_{this};
  MemberTag<HealthCheck, &HealthCheck::onDone> doneTag_{this};
};

}  // namespace

void HealthService::Listen() {
  loop_->ForEachQueue([this](grpc::ServerCompletionQueue* cq) {
    HealthCheck::Listen(this, cq);
    HealthWatch::Listen(this, cq);
  });
}

HealthCheckResponse::ServingStatus HealthService::StatusOf(const std::string& service) {
  if (!service.empty()) return HealthCheckResponse::SERVICE_UNKNOWN;
  absl::MutexLock lk(&mu_);
  return serving_ ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

bool HealthService::AddWatch(const std::shared_ptr<HealthWatch>& w) {
  absl::MutexLock lk(&mu_);
  if (shutdown_) return false;
  watches_.emplace(w.get(), w);
  return true;
}

void HealthService::RemoveWatch(HealthWatch* w) {
  // Declared before the lock, so the reference is dropped after the mutex is released.
  std::shared_ptr<HealthWatch> gone;
  absl::MutexLock lk(&mu_);
  auto it = watches_.find(w);
  if (it == watches_.end()) return;
  gone = std::move(it->second);
  watches_.erase(it);
}

void HealthService::SetServing(bool serving) {
  // The copied references keep each watch alive while Update runs without the service's lock,
  // which StatusOf takes again.
  std::vector<std::shared_ptr<HealthWatch>> tell;
  {
    absl::MutexLock lk(&mu_);
    if (shutdown_ || serving_ == serving) return;
    serving_ = serving;
    for (auto& [p, w] : watches_) tell.push_back(w);
  }
  for (auto& w : tell) w->Update();
}

void HealthService::Shutdown() {
  std::map<HealthWatch*, std::shared_ptr<HealthWatch>> all;
  {
    absl::MutexLock lk(&mu_);
    shutdown_ = true;
    serving_ = false;
    // Emptying the map under the same lock that sets shutdown_ means each watch is either ended
    // below or refused by AddWatch. A later RemoveWatch finds no entry and returns.
    all.swap(watches_);
  }
  for (auto& [p, w] : all) w->End();
}

}  // namespace quovel::proxy
