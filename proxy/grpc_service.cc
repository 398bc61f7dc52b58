#include "proxy/grpc_service.h"

#include <deque>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "proto/wire.h"
#include "proxy/grpc_peer.h"

namespace quovel::proxy {
namespace {

// At most this many datagrams wait for a slow stream; later ones are
// dropped (Mosh resends what matters).
constexpr size_t kMaxQueued = 256;

class StreamReactor;

// The stream's side that the session table holds. It outlives the reactor
// and refuses work once the reactor has finished.
class StreamLink final : public QuovelLink {
 public:
  StreamLink(StreamReactor* r, Counters* c) : r_(r), counters_(c) {}
  void Deliver(const uint8_t* data, size_t n) override;
  void End(int code, const std::string& why) override;

  // Reactor side.
  absl::Mutex mu;
  StreamReactor* r_ ABSL_GUARDED_BY(mu);  // null once finished
  bool finished ABSL_GUARDED_BY(mu) = false;
  bool writing ABSL_GUARDED_BY(mu) = false;
  // The front is being written.
  std::deque<std::unique_ptr<proto::ProxyDataResponse>> queue ABSL_GUARDED_BY(mu);
  // Reused messages.
  std::vector<std::unique_ptr<proto::ProxyDataResponse>> spare ABSL_GUARDED_BY(mu);
  Counters* const counters_;
};

class StreamReactor final
    : public grpc::ServerBidiReactor<proto::ProxyDataRequest, proto::ProxyDataResponse> {
 public:
  StreamReactor(SessionManager* mgr, grpc::CallbackServerContext* ctx) : mgr_(mgr) {
    auto md = ctx->client_metadata().find(proto::kSessionTokenMetadata);
    if (md == ctx->client_metadata().end()) {
      mgr_->counters().streamsRefused++;
      Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing session-token"));
      return;
    }
    session_ = mgr_->Find(std::string_view(md->second.data(), md->second.size()));
    if (!session_) {
      mgr_->counters().streamsRefused++;
      if (mgr_->debug()) {
        log::Print("stream from " + PeerAddress(ctx->peer()) + " refused: unknown token");
      }
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"));
      return;
    }
    session_->quovelSpoke = true;
    session_->Touch();
    link_ = std::make_shared<StreamLink>(this, &mgr_->counters());
    mgr_->counters().grpcStreamsOpen.fetch_add(1, std::memory_order_relaxed);
    {
      // Headers first, before any datagram can be written on the stream.
      absl::MutexLock lk(&link_->mu);
      StartSendInitialMetadata();
      StartRead(&req_);
    }
    std::shared_ptr<QuovelLink> old = mgr_->Attach(*session_, link_);
    if (session_->closed) {
      // Closed while attaching: nothing will end this stream otherwise.
      mgr_->Detach(*session_, link_.get());
      link_->End(grpc::StatusCode::ABORTED, "session closed");
    }
    if (old) {
      mgr_->counters().streamTakeovers++;
      log::Print("session " + std::to_string(session_->port) + ": stream taken over by " +
                 PeerAddress(ctx->peer()));
      old->End(grpc::StatusCode::ABORTED, "session taken over by a new stream");
    } else if (mgr_->debug()) {
      log::Print("session " + std::to_string(session_->port) + ": stream from " +
                 PeerAddress(ctx->peer()));
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client cancelled or half-closed, or the call broke.
      link_->End(grpc::StatusCode::OK, "");
      return;
    }
    session_->Touch();
    const std::string& m = req_.message();
    if (m.empty()) {
      mgr_->counters().keepalives++;
    } else {
      mgr_->ToClient(*session_, reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
    absl::MutexLock lk(&link_->mu);
    if (link_->finished) return;
    req_.Clear();
    StartRead(&req_);
  }

  void OnWriteDone(bool ok) override {
    absl::MutexLock lk(&link_->mu);
    if (!link_->queue.empty()) {
      auto done = std::move(link_->queue.front());
      link_->queue.pop_front();
      if (link_->spare.size() < 16) link_->spare.push_back(std::move(done));
    }
    if (!ok || link_->finished || link_->queue.empty()) {
      link_->writing = false;
      return;
    }
    StartWrite(link_->queue.front().get());
  }

  void OnCancel() override {
    if (link_) link_->End(grpc::StatusCode::CANCELLED, "cancelled");
  }

  void OnDone() override {
    if (link_) {
      {
        absl::MutexLock lk(&link_->mu);
        link_->r_ = nullptr;
        link_->finished = true;
      }
      mgr_->Detach(*session_, link_.get());
      mgr_->counters().grpcStreamsOpen.fetch_sub(1, std::memory_order_relaxed);
    }
    delete this;
  }

 private:
  SessionManager* mgr_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamLink> link_;
  proto::ProxyDataRequest req_;
};

void StreamLink::Deliver(const uint8_t* data, size_t n) {
  absl::MutexLock lk(&mu);
  if (finished) {
    counters_->dropNoQuovel++;
    return;
  }
  if (queue.size() >= kMaxQueued) {
    counters_->dropQueueFull++;
    return;
  }
  std::unique_ptr<proto::ProxyDataResponse> m;
  if (!spare.empty()) {
    m = std::move(spare.back());
    spare.pop_back();
  } else {
    m = std::make_unique<proto::ProxyDataResponse>();
  }
  m->set_message(data, n);
  queue.push_back(std::move(m));
  if (!writing) {
    writing = true;
    r_->StartWrite(queue.front().get());
  }
}

void StreamLink::End(int code, const std::string& why) {
  absl::MutexLock lk(&mu);
  if (finished) return;
  finished = true;
  r_->Finish(grpc::Status(static_cast<grpc::StatusCode>(code), why));
}

}  // namespace

grpc::ServerUnaryReactor* QuovelService::NewSession(grpc::CallbackServerContext* ctx,
                                                    const proto::NewSessionRequest*,
                                                    proto::NewSessionResponse* resp) {
  auto* reactor = ctx->DefaultReactor();
  const std::string peer = ctx->peer();
  OpenResult r = mgr_->Open("grpc", PeerHost(peer), PeerAddress(peer));
  auto refuse = [ctx, reactor](const OpenResult& r) {
    grpc::StatusCode code = grpc::StatusCode::RESOURCE_EXHAUSTED;
    if (AsksToRetry(r.refusal)) {
      code = grpc::StatusCode::UNAVAILABLE;
      ctx->AddTrailingMetadata(proto::kRetryAfterMetadata, std::to_string(r.retryAfterSeconds));
    } else if (r.refusal == Refusal::kNoPort) {
      code = grpc::StatusCode::INTERNAL;
    } else if (r.refusal == Refusal::kNotAllowed) {
      code = grpc::StatusCode::PERMISSION_DENIED;
    }
    reactor->Finish(grpc::Status(code, r.message));
  };
  if (!r.session) {
    refuse(r);
    return reactor;
  }
  resp->mutable_client_addr()->set_host(mgr_->PublicHost());
  resp->mutable_client_addr()->set_port(static_cast<uint32_t>(r.session->port));
  resp->set_session_token(r.session->token);
  mgr_->WhenSaved(r.session, [reactor, resp, refuse](const OpenResult* refused) {
    if (!refused) {
      reactor->Finish(grpc::Status::OK);
      return;
    }
    resp->Clear();
    refuse(*refused);
  });
  return reactor;
}

grpc::ServerBidiReactor<proto::ProxyDataRequest, proto::ProxyDataResponse>*
QuovelService::ProxyStream(grpc::CallbackServerContext* ctx) {
  return new StreamReactor(mgr_, ctx);
}

grpc::ServerUnaryReactor* QuovelService::CloseSession(grpc::CallbackServerContext* ctx,
                                                      const proto::CloseSessionRequest* req,
                                                      proto::CloseSessionResponse*) {
  auto* reactor = ctx->DefaultReactor();
  std::shared_ptr<Session> s = mgr_->Find(req->session_token());
  if (!s) {
    mgr_->counters().dropUnknownToken++;
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown session token"));
    return reactor;
  }
  mgr_->Close(s, "CloseSession", false);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace quovel::proxy
