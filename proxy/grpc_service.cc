#include "proxy/grpc_service.h"

#include <memory>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "proto/wire.h"
#include "proxy/grpc_peer.h"
#include "proxy/grpc_stream_call.h"
#include "proxy/token.h"
#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// At most this many datagrams wait for a slow stream; later ones are
// dropped (Mosh resends what matters).
constexpr size_t kMaxQueued = 256;
// The longest a CloseSession carried to the session's owner waits for it.
constexpr auto kForwardedCloseDeadline = std::chrono::seconds(10);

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
    if (svc_->peerLink()) {
      responder_.FinishWithError(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no new sessions on the peer link"),
          &doneTag_);
      return;
    }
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
    // (A session here with another secret is not carried anywhere.)
    if (!s && svc_->forward() && !mgr->HoldsPort(TokenPort(req_.session_token())) &&
        forward()) {
      return;
    }
    if (!s) {
      mgr->counters().dropUnknownToken++;
      responder_.FinishWithError(
          grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"), &doneTag_);
      return;
    }
    mgr->Close(s, "CloseSession", false);
    responder_.Finish(resp_, grpc::Status::OK, &doneTag_);
  }

  // Carries the call to the session's owner when another instance owns
  // it; false when etcd has no record of it elsewhere.
  bool forward() {
    std::string unavailable;
    const PeerForwarder::Peer* peer =
        svc_->forward()->Owner(TokenPort(req_.session_token()), PeerForwarder::Call::kClose,
                               PeerAddress(ctx_.peer()), svc_->mgr()->debug(), &unavailable);
    if (!peer && unavailable.empty()) return false;
    if (!peer) {
      responder_.FinishWithError(grpc::Status(grpc::StatusCode::UNAVAILABLE, unavailable),
                                 &doneTag_);
      return true;
    }
    CopyPeerMetadata(ctx_.client_metadata(), [this](const std::string& k, const std::string& v) {
      owner_.AddMetadata(k, v);
    });
    owner_.set_deadline(
        std::min(ctx_.deadline(), std::chrono::system_clock::now() + kForwardedCloseDeadline));
    peer->quovel->async()->CloseSession(&owner_, &req_, &resp_, [this](grpc::Status st) {
      if (st.ok()) {
        responder_.Finish(resp_, grpc::Status::OK, &doneTag_);
        return;
      }
      CopyPeerMetadata(owner_.GetServerTrailingMetadata(),
                       [this](const std::string& k, const std::string& v) {
                         ctx_.AddTrailingMetadata(k, v);
                       });
      responder_.FinishWithError(PeerCallStatus(st), &doneTag_);
    });
    return true;
  }

  void onDone(bool) { delete this; }

  QuovelService* svc_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  grpc::ClientContext owner_;  // the call carried to the session's owner
  proto::CloseSessionRequest req_;
  proto::CloseSessionResponse resp_;
  grpc::ServerAsyncResponseWriter<proto::CloseSessionResponse> responder_{&ctx_};
  MemberTag<CloseCall, &CloseCall::onAccept> acceptTag_{this};
  MemberTag<CloseCall, &CloseCall::onDone> doneTag_{this};
};

// One ProxyStream call, and the session's link to quovel while it lasts.
// Its handlers run on its queue's thread; Deliver and End come from any
// thread.
class StreamCall final : public QuovelLink,
                         public GrpcStreamCall<proto::ProxyDataResponse, proto::ProxyDataRequest> {
 public:
  static void Listen(QuovelService* svc, grpc::ServerCompletionQueue* cq) {
    Request(std::shared_ptr<StreamCall>(new StreamCall(svc, cq)),
            [svc, cq](grpc::ServerContext* ctx, auto* stream, GrpcTag* tag) {
              svc->async()->RequestProxyStream(ctx, stream, cq, cq, tag);
            });
  }

  void Deliver(const uint8_t* data, size_t n) override;
  void End(int code, const std::string& why) override {
    Finish(grpc::Status(static_cast<grpc::StatusCode>(code), why));
  }

 private:
  StreamCall(QuovelService* svc, grpc::ServerCompletionQueue* cq)
      : GrpcStreamCall(svc->loop(), kMaxQueued), svc_(svc), cq_(cq) {}

  void accepted() override;
  void received(const proto::ProxyDataRequest& m) override;
  void finished() override;
  // Carries the stream to the session's owner when another instance owns
  // it; false when etcd has no record of it elsewhere.
  bool forward(std::string_view token);

  QuovelService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  // Loop thread only.
  std::shared_ptr<Session> session_;  // set before the stream is attached, then constant
  bool attached_ = false;
};

void StreamCall::accepted() {
  SessionManager* mgr = svc_->mgr();
  Listen(svc_, cq_);
  auto md = ctx_.client_metadata().find(proto::kSessionTokenMetadata);
  const bool hasToken = md != ctx_.client_metadata().end();
  std::string_view token = hasToken ? std::string_view(md->second.data(), md->second.size())
                                    : std::string_view();
  if (svc_->hook()) svc_->hook()("ProxyStream", token);
  if (!hasToken) {
    mgr->counters().streamsRefused++;
    Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing session-token"));
    return;
  }
  session_ = mgr->Find(token);
  if (!session_ && svc_->forward() && !mgr->HoldsPort(TokenPort(token)) && forward(token)) {
    return;
  }
  if (!session_) {
    mgr->counters().streamsRefused++;
    if (mgr->debug()) {
      log::Print("stream from " + PeerAddress(ctx_.peer()) + " refused: unknown token");
    }
    Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"));
    return;
  }
  session_->quovelSpoke = true;
  session_->Touch();
  attached_ = true;
  mgr->counters().grpcStreamsOpen.fetch_add(1, std::memory_order_relaxed);
  // Headers first: datagrams that come before they are sent wait in the
  // queue.
  HoldWrites();
  // The stream joins the session before quovel sees the headers, so that
  // nothing quovel's peer sends after them finds the session without it.
  std::shared_ptr<QuovelLink> old =
      mgr->Attach(*session_, std::static_pointer_cast<StreamCall>(Self()));
  Start();  // no headers when ended meanwhile (taken over, closed)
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

bool StreamCall::forward(std::string_view token) {
  std::string unavailable;
  const PeerForwarder::Peer* peer =
      svc_->forward()->Owner(TokenPort(token), PeerForwarder::Call::kStream,
                             PeerAddress(ctx_.peer()), svc_->mgr()->debug(), &unavailable);
  if (!peer && unavailable.empty()) return false;
  if (!peer) {
    Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, unavailable));
    return true;
  }
  Forward(
      [peer](grpc::ClientContext* c, auto* reactor) { peer->quovel->async()->ProxyStream(c, reactor); },
      kMaxQueued);
  return true;
}

void StreamCall::received(const proto::ProxyDataRequest& req) {
  session_->Touch();
  const std::string& m = req.message();
  if (m.empty()) {
    svc_->mgr()->counters().keepalives++;
  } else {
    svc_->mgr()->ToClient(*session_, reinterpret_cast<const uint8_t*>(m.data()), m.size());
  }
}

void StreamCall::finished() {
  if (!attached_) return;
  svc_->mgr()->Detach(*session_, this);
  svc_->mgr()->counters().grpcStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
}

void StreamCall::Deliver(const uint8_t* data, size_t n) {
  switch (Push([&](proto::ProxyDataResponse* m) { m->set_message(data, n); })) {
    case Queued::kYes:
      return;
    case Queued::kEnded:
      svc_->mgr()->counters().dropNoQuovel++;
      return;
    case Queued::kFull:
      svc_->mgr()->counters().dropQueueFull++;
      return;
  }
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
