#include "proxy/grpc_service.h"

#include <memory>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "proto/wire.h"
#include "proxy/grpc_peer.h"
#include "proxy/message_ring.h"
#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// At most this many datagrams wait for a slow stream; later ones are
// dropped (Mosh resends what matters).
constexpr size_t kMaxQueued = 256;

// One NewSession call.
class OpenCall {
 public:
  static void Listen(QuovelService* svc, grpc::ServerCompletionQueue* cq) {
    auto* c = new OpenCall(svc, cq);
    svc->async()->RequestNewSession(&c->ctx_, &c->req_, &c->responder_, cq, cq, &c->acceptTag_);
  }

 private:
  OpenCall(QuovelService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq) {
    svc_->loop()->Hold();
  }
  ~OpenCall() { svc_->loop()->Release(); }

  void onAccept(bool ok) {
    if (!ok) {
      delete this;  // the server is stopping
      return;
    }
    Listen(svc_, cq_);
    SessionManager* mgr = svc_->mgr();
    const std::string peer = ctx_.peer();
    OpenResult r = mgr->Open(Transport::kGRPC, PeerHost(peer), PeerAddress(peer));
    if (!r.session) {
      refuse(r);
      return;
    }
    resp_.mutable_client_addr()->set_host(mgr->PublicHost());
    resp_.mutable_client_addr()->set_port(static_cast<uint32_t>(r.session->port));
    resp_.set_session_token(r.session->token);
    // The answer goes out once the session is recorded (possibly from the
    // store's writer thread); a store that cannot record it refuses it.
    mgr->WhenSaved(r.session, [this](const OpenResult* refused) {
      if (!refused) {
        responder_.Finish(resp_, grpc::Status::OK, &doneTag_);
        return;
      }
      refuse(*refused);
    });
  }

  void refuse(const OpenResult& r) {
    grpc::StatusCode code = grpc::StatusCode::RESOURCE_EXHAUSTED;
    if (AsksToRetry(r.refusal)) {
      code = grpc::StatusCode::UNAVAILABLE;
      ctx_.AddTrailingMetadata(proto::kRetryAfterMetadata, std::to_string(r.retryAfterSeconds));
    } else if (r.refusal == Refusal::kNoPort) {
      code = grpc::StatusCode::INTERNAL;
    } else if (r.refusal == Refusal::kNotAllowed) {
      code = grpc::StatusCode::PERMISSION_DENIED;
    }
    responder_.FinishWithError(grpc::Status(code, r.message), &doneTag_);
  }

  void onDone(bool) { delete this; }

  QuovelService* svc_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  proto::NewSessionRequest req_;
  proto::NewSessionResponse resp_;
  grpc::ServerAsyncResponseWriter<proto::NewSessionResponse> responder_{&ctx_};
  MemberTag<OpenCall, &OpenCall::onAccept> acceptTag_{this};
  MemberTag<OpenCall, &OpenCall::onDone> doneTag_{this};
};

// One CloseSession call.
class CloseCall {
 public:
  static void Listen(QuovelService* svc, grpc::ServerCompletionQueue* cq) {
    auto* c = new CloseCall(svc, cq);
    svc->async()->RequestCloseSession(&c->ctx_, &c->req_, &c->responder_, cq, cq,
                                      &c->acceptTag_);
  }

 private:
  CloseCall(QuovelService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq) {
    svc_->loop()->Hold();
  }
  ~CloseCall() { svc_->loop()->Release(); }

  void onAccept(bool ok) {
    if (!ok) {
      delete this;
      return;
    }
    Listen(svc_, cq_);
    if (svc_->hook()) svc_->hook()("CloseSession", req_.session_token());
    SessionManager* mgr = svc_->mgr();
    std::shared_ptr<Session> s = mgr->Find(req_.session_token());
    if (!s) {
      mgr->counters().dropUnknownToken++;
      responder_.FinishWithError(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"), &doneTag_);
      return;
    }
    mgr->Close(s, "CloseSession", false);
    responder_.Finish(resp_, grpc::Status::OK, &doneTag_);
  }

  void onDone(bool) { delete this; }

  QuovelService* svc_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  proto::CloseSessionRequest req_;
  proto::CloseSessionResponse resp_;
  grpc::ServerAsyncResponseWriter<proto::CloseSessionResponse> responder_{&ctx_};
  MemberTag<CloseCall, &CloseCall::onAccept> acceptTag_{this};
  MemberTag<CloseCall, &CloseCall::onDone> doneTag_{this};
};

// One ProxyStream call, and the session's link to quovel while it lasts.
// Its handlers run on its queue's thread; Deliver and End come from any
// thread. It keeps itself alive (self_) until its Finish has completed and
// no operation of it is in flight; the session table may hold it a little
// longer, and then it refuses work.
class StreamCall final : public QuovelLink {
 public:
  static void Listen(QuovelService* svc, grpc::ServerCompletionQueue* cq) {
    auto c = std::shared_ptr<StreamCall>(new StreamCall(svc, cq));
    absl::MutexLock lk(&c->mu_);
    c->self_ = c;
    svc->async()->RequestProxyStream(&c->ctx_, &c->stream_, cq, cq, &c->acceptTag_);
  }
  ~StreamCall() override { svc_->loop()->Release(); }

  void Deliver(const uint8_t* data, size_t n) override;
  void End(int code, const std::string& why) override;

 private:
  StreamCall(QuovelService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq) {
    svc_->loop()->Hold();
  }

  void onAccept(bool ok);
  void onHeaders(bool ok);
  void onRead(bool ok);
  void onWrite(bool ok);
  void onFinish(bool ok);

  // Ends the stream unless it has ended; `mu_` held.
  void finishLocked(grpc::Status st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writeFrontLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // After an operation completed (`mu_` held): hands back the last
  // reference to this call when nothing of it is left in flight.
  std::shared_ptr<StreamCall> releaseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  QuovelService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<proto::ProxyDataResponse, proto::ProxyDataRequest> stream_{&ctx_};
  // Loop thread only.
  proto::ProxyDataRequest req_;
  std::shared_ptr<Session> session_;  // set before the stream is attached, then constant
  bool attached_ = false;

  absl::Mutex mu_;
  std::shared_ptr<StreamCall> self_ ABSL_GUARDED_BY(mu_);
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;     // operations started, not yet completed
  bool finished_ ABSL_GUARDED_BY(mu_) = false;   // Finish started (or the call never began)
  bool finishDone_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;    // the headers or a message in flight
  // Datagrams for quovel, the front one being written.
  MessageRing<proto::ProxyDataResponse> ring_ ABSL_GUARDED_BY(mu_){kMaxQueued};

  MemberTag<StreamCall, &StreamCall::onAccept> acceptTag_{this};
  MemberTag<StreamCall, &StreamCall::onHeaders> headersTag_{this};
  MemberTag<StreamCall, &StreamCall::onRead> readTag_{this};
  MemberTag<StreamCall, &StreamCall::onWrite> writeTag_{this};
  MemberTag<StreamCall, &StreamCall::onFinish> finishTag_{this};
};

std::shared_ptr<StreamCall> StreamCall::releaseLocked() {
  if (finishDone_ && inFlight_ == 0) return std::move(self_);
  return nullptr;
}

void StreamCall::finishLocked(grpc::Status st) {
  if (finished_) return;
  finished_ = true;
  ++inFlight_;
  stream_.Finish(st, &finishTag_);
}

void StreamCall::writeFrontLocked() {
  writing_ = true;
  ++inFlight_;
  stream_.Write(ring_.Front(), &writeTag_);
}

void StreamCall::onAccept(bool ok) {
  SessionManager* mgr = svc_->mgr();
  if (!ok) {
    // The server is stopping: no call began.
    std::shared_ptr<StreamCall> last;
    absl::MutexLock lk(&mu_);
    finished_ = finishDone_ = true;
    last = releaseLocked();
    return;
  }
  Listen(svc_, cq_);
  auto md = ctx_.client_metadata().find(proto::kSessionTokenMetadata);
  const bool hasToken = md != ctx_.client_metadata().end();
  std::string_view token = hasToken ? std::string_view(md->second.data(), md->second.size())
                                    : std::string_view();
  if (svc_->hook()) svc_->hook()("ProxyStream", token);
  if (!hasToken) {
    mgr->counters().streamsRefused++;
    absl::MutexLock lk(&mu_);
    finishLocked(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing session-token"));
    return;
  }
  session_ = mgr->Find(token);
  if (!session_) {
    mgr->counters().streamsRefused++;
    if (mgr->debug()) {
      log::Print("stream from " + PeerAddress(ctx_.peer()) + " refused: unknown token");
    }
    absl::MutexLock lk(&mu_);
    finishLocked(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"));
    return;
  }
  session_->quovelSpoke = true;
  session_->Touch();
  attached_ = true;
  mgr->counters().grpcStreamsOpen.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<StreamCall> self;
  {
    // Headers first: datagrams that come before they are sent wait in the
    // queue.
    absl::MutexLock lk(&mu_);
    self = self_;
    writing_ = true;
  }
  // The stream joins the session before quovel sees the headers, so that
  // nothing quovel's peer sends after them finds the session without it.
  std::shared_ptr<QuovelLink> old = mgr->Attach(*session_, self);
  {
    absl::MutexLock lk(&mu_);
    if (finished_) {
      writing_ = false;  // ended meanwhile (taken over, closed): no headers
    } else {
      inFlight_ += 2;
      stream_.SendInitialMetadata(&headersTag_);
      stream_.Read(&req_, &readTag_);
    }
  }
  if (session_->closed) {
    // Closed while attaching: nothing will end this stream otherwise.
    mgr->Detach(*session_, this);
    End(grpc::StatusCode::ABORTED, "session closed");
  }
  if (old) {
    mgr->counters().streamTakeovers++;
    log::Print("session " + std::to_string(session_->port) + ": stream taken over by " +
               PeerAddress(ctx_.peer()));
    old->End(grpc::StatusCode::ABORTED, "session taken over by a new stream");
  } else if (mgr->debug()) {
    log::Print("session " + std::to_string(session_->port) + ": stream from " +
               PeerAddress(ctx_.peer()));
  }
}

void StreamCall::onHeaders(bool ok) {
  std::shared_ptr<StreamCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  writing_ = false;
  if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
  last = releaseLocked();
}

void StreamCall::onRead(bool ok) {
  if (!ok) {
    // The client cancelled or half-closed, or the call broke.
    std::shared_ptr<StreamCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    finishLocked(grpc::Status::OK);
    last = releaseLocked();
    return;
  }
  session_->Touch();
  const std::string& m = req_.message();
  if (m.empty()) {
    svc_->mgr()->counters().keepalives++;
  } else {
    svc_->mgr()->ToClient(*session_, reinterpret_cast<const uint8_t*>(m.data()), m.size());
  }
  std::shared_ptr<StreamCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  if (!finished_) {
    req_.Clear();
    ++inFlight_;
    stream_.Read(&req_, &readTag_);
  }
  last = releaseLocked();
}

void StreamCall::onWrite(bool ok) {
  std::shared_ptr<StreamCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  writing_ = false;
  ring_.Pop();
  if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
  last = releaseLocked();
}

void StreamCall::onFinish(bool) {
  if (attached_) {
    svc_->mgr()->Detach(*session_, this);
    svc_->mgr()->counters().grpcStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  std::shared_ptr<StreamCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  finishDone_ = true;
  last = releaseLocked();
}

void StreamCall::Deliver(const uint8_t* data, size_t n) {
  absl::MutexLock lk(&mu_);
  if (finished_) {
    svc_->mgr()->counters().dropNoQuovel++;
    return;
  }
  proto::ProxyDataResponse* m = ring_.Push();
  if (!m) {
    svc_->mgr()->counters().dropQueueFull++;
    return;
  }
  m->set_message(data, n);
  if (!writing_) writeFrontLocked();
}

void StreamCall::End(int code, const std::string& why) {
  absl::MutexLock lk(&mu_);
  finishLocked(grpc::Status(static_cast<grpc::StatusCode>(code), why));
}

}  // namespace

void QuovelService::Listen() {
  loop_->ForEachQueue([this](grpc::ServerCompletionQueue* cq) {
    OpenCall::Listen(this, cq);
    StreamCall::Listen(this, cq);
    CloseCall::Listen(this, cq);
  });
}

}  // namespace quovel::proxy
