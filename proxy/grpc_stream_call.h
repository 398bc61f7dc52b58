// One call of a bidirectional streaming method on the asynchronous API
// (grpc_server_loop.h) whose server writes datagrams from other threads:
// what the Quovel service's ProxyStream and the MoshClient service's Attach
// share. It keeps itself alive until its Finish has completed and no
// operation of it is in flight (whoever else holds it a little longer finds
// it refusing work); a read is always in flight once it has started, and
// its writes go out one at a time from a bounded queue of reused messages
// (message_ring.h). A method's call derives from it, says what a call
// that came does (accepted) and what a message read does (received), and
// may be told when it has finished (finished).
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>

#include <memory>

#include <absl/synchronization/mutex.h>

#include "proxy/grpc_server_loop.h"
#include "proxy/message_ring.h"

namespace quovel::proxy {

template <typename Resp, typename Req>
class GrpcStreamCall {
 public:
  // What Push made of a message to write.
  enum class Queued { kYes, kEnded, kFull };

 protected:
  GrpcStreamCall(GrpcServerLoop* loop, size_t maxQueued) : loop_(loop), ring_(maxQueued) {
    loop_->Hold();
  }
  virtual ~GrpcStreamCall() { loop_->Release(); }

  // The call came (on the loop thread): listen again, then check it and
  // Start it or End it.
  virtual void accepted() = 0;
  // One message read (loop thread); the next read follows.
  virtual void received(const Req& m) = 0;
  // Finish completed (loop thread).
  virtual void finished() {}

  // Holds the call alive through `self` and hands the method's request
  // function what to fill: request(ctx, stream, tag).
  template <typename Self, typename RequestFn>
  static void Request(std::shared_ptr<Self> self, RequestFn request) {
    GrpcStreamCall* c = self.get();
    absl::MutexLock lk(&c->mu_);
    c->self_ = std::move(self);
    request(&c->ctx_, &c->stream_, &c->acceptTag_);
  }

  // Before Start: from now on messages pushed wait for the headers.
  void HoldWrites() {
    absl::MutexLock lk(&mu_);
    writing_ = true;
  }
  // Sends the headers and starts reading, unless the call was ended
  // meanwhile (then without headers).
  void Start() {
    absl::MutexLock lk(&mu_);
    if (finished_) {
      writing_ = false;
      return;
    }
    inFlight_ += 2;
    stream_.SendInitialMetadata(&headersTag_);
    stream_.Read(&req_, &readTag_);
  }
  // Ends the call with `st` unless it has ended (any thread).
  void Finish(grpc::Status st) {
    absl::MutexLock lk(&mu_);
    finishLocked(std::move(st));
  }
  // Queues one message, filled by fill(Resp*), and writes it when nothing
  // is being written (any thread).
  template <typename Fill>
  Queued Push(Fill fill) {
    absl::MutexLock lk(&mu_);
    if (finished_) return Queued::kEnded;
    Resp* m = ring_.Push();
    if (!m) return Queued::kFull;
    fill(m);
    if (!writing_) writeFrontLocked();
    return Queued::kYes;
  }
  std::shared_ptr<GrpcStreamCall> Self() {
    absl::MutexLock lk(&mu_);
    return self_;
  }

  grpc::ServerContext ctx_;

 private:
  void onAccept(bool ok) {
    if (ok) {
      accepted();
      return;
    }
    // The server is stopping: no call began.
    std::shared_ptr<GrpcStreamCall> last;
    absl::MutexLock lk(&mu_);
    finished_ = finishDone_ = true;
    last = releaseLocked();
  }
  void onHeaders(bool ok) {
    std::shared_ptr<GrpcStreamCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    writing_ = false;
    if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
    last = releaseLocked();
  }
  void onRead(bool ok) {
    // Not ok: the client cancelled or half-closed, or the call broke.
    if (ok) received(req_);
    std::shared_ptr<GrpcStreamCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    if (!ok) {
      finishLocked(grpc::Status::OK);
    } else if (!finished_) {
      req_.Clear();
      ++inFlight_;
      stream_.Read(&req_, &readTag_);
    }
    last = releaseLocked();
  }
  void onWrite(bool ok) {
    std::shared_ptr<GrpcStreamCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    writing_ = false;
    ring_.Pop();
    if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
    last = releaseLocked();
  }
  void onFinish(bool) {
    finished();
    std::shared_ptr<GrpcStreamCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    finishDone_ = true;
    last = releaseLocked();
  }

  void finishLocked(grpc::Status st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (finished_) return;
    finished_ = true;
    ++inFlight_;
    stream_.Finish(st, &finishTag_);
  }
  void writeFrontLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    writing_ = true;
    ++inFlight_;
    stream_.Write(ring_.Front(), &writeTag_);
  }
  // After an operation completed: hands back the last reference to this
  // call when nothing of it is left in flight.
  std::shared_ptr<GrpcStreamCall> releaseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (finishDone_ && inFlight_ == 0) return std::move(self_);
    return nullptr;
  }

  GrpcServerLoop* const loop_;
  grpc::ServerAsyncReaderWriter<Resp, Req> stream_{&ctx_};
  Req req_;  // loop thread only

  absl::Mutex mu_;
  std::shared_ptr<GrpcStreamCall> self_ ABSL_GUARDED_BY(mu_);
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;       // operations started, not yet completed
  bool finished_ ABSL_GUARDED_BY(mu_) = false;  // Finish started (or the call never began)
  bool finishDone_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;   // the headers or a message in flight
  MessageRing<Resp> ring_ ABSL_GUARDED_BY(mu_);

  MemberTag<GrpcStreamCall, &GrpcStreamCall::onAccept> acceptTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onHeaders> headersTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onRead> readTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onWrite> writeTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onFinish> finishTag_{this};
};

}  // namespace quovel::proxy
