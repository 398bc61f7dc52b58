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
//
// A call may instead be carried to another instance (Forward, over the
// peer link, peer_stream_relay.h): then what it reads goes there, and what
// comes back, the owner's headers and its final status come to this call.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>

#include <memory>

#include <absl/synchronization/mutex.h>

#include "proxy/grpc_server_loop.h"
#include "proxy/message_ring.h"
#include "proxy/peer_stream_relay.h"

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
  // Sends the headers (with `headers` when given) and starts reading,
  // unless the call was ended meanwhile (then without headers).
  void Start(const PeerMetadata* headers = nullptr) {
    absl::MutexLock lk(&mu_);
    if (finished_) {
      writing_ = false;
      return;
    }
    if (headers) {
      CopyPeerMetadata(*headers, [this](const std::string& k, const std::string& v) {
        ctx_.AddInitialMetadata(k, v);
      });
    }
    ++inFlight_;
    stream_.SendInitialMetadata(&headersTag_);
    startReadLocked();
  }
  // Ends the call with `st` unless it has ended (any thread), with
  // `trailers` when given.
  void Finish(grpc::Status st, const PeerMetadata* trailers = nullptr) {
    absl::MutexLock lk(&mu_);
    if (trailers && !finished_) {
      CopyPeerMetadata(*trailers, [this](const std::string& k, const std::string& v) {
        ctx_.AddTrailingMetadata(k, v);
      });
    }
    finishLocked(std::move(st));
  }

  using Relay = PeerStreamRelay<Req, Resp>;
  // Carries the call to the session's owner (loop thread, in accepted(),
  // instead of Start): `start` opens the same method there. The owner's
  // headers are sent when they come; what it sends is queued here (and
  // dropped when the queue is full); its final status ends this call,
  // NOT_FOUND and UNAVAILABLE as UNAVAILABLE (the owner is moving: quovel
  // asks again). When this call ends first, the owner's is cancelled.
  void Forward(const typename Relay::StartFn& start, size_t maxQueued) {
    std::shared_ptr<GrpcStreamCall> self = Self();
    typename Relay::Ends ends;
    ends.headers = [self](const PeerMetadata& h) { self->Start(&h); };
    ends.message = [self](const Resp& m) {
      self->Push([&m](Resp* r) { *r = m; });
    };
    ends.done = [self](const grpc::Status& st, const PeerMetadata& trailers) {
      self->Finish(PeerCallStatus(st), &trailers);
    };
    HoldWrites();
    relay_ = Relay::Start(ctx_.client_metadata(), ctx_.peer(), maxQueued, std::move(ends), start);
    absl::MutexLock lk(&mu_);
    if (!finished_) startReadLocked();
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
    if (ok && relay_) {
      relay_->Send(req_);
    } else if (ok) {
      received(req_);
    }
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
    if (relay_) relay_->Cancel();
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
  void startReadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (reading_) return;
    reading_ = true;
    ++inFlight_;
    stream_.Read(&req_, &readTag_);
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
  // Set in accepted() when the call is carried to the owner, then constant.
  std::shared_ptr<Relay> relay_;

  absl::Mutex mu_;
  std::shared_ptr<GrpcStreamCall> self_ ABSL_GUARDED_BY(mu_);
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;       // operations started, not yet completed
  bool finished_ ABSL_GUARDED_BY(mu_) = false;  // Finish started (or the call never began)
  bool finishDone_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;   // the headers or a message in flight
  bool reading_ ABSL_GUARDED_BY(mu_) = false;   // the reads have started
  MessageRing<Resp> ring_ ABSL_GUARDED_BY(mu_);

  MemberTag<GrpcStreamCall, &GrpcStreamCall::onAccept> acceptTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onHeaders> headersTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onRead> readTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onWrite> writeTag_{this};
  MemberTag<GrpcStreamCall, &GrpcStreamCall::onFinish> finishTag_{this};
};

}  // namespace quovel::proxy
