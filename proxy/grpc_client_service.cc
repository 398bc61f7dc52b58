#include "proxy/grpc_client_service.h"

#include <arpa/inet.h>

#include <cstring>

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "proto/wire.h"
#include "proxy/client_endpoint.h"
#include "proxy/grpc_peer.h"
#include "proxy/grpc_stream_call.h"

namespace quovel::proxy {
namespace {

// At most this many replies wait for a slow client; later ones are dropped
// and counted, as on a quovel stream (Mosh sends what matters again).
constexpr size_t kMaxQueuedToClient = 256;

// The public port of "public-port": decimal, 1 to 65535; 0 when malformed.
int parsePort(std::string_view v) {
  if (v.empty() || v.size() > 5) return 0;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

// Whether `asked` ("public-host") names the public host `ours` (numeric):
// the same address in any spelling, with or without brackets.
bool sameHost(std::string_view asked, const std::string& ours) {
  if (asked.size() >= 2 && asked.front() == '[' && asked.back() == ']') {
    asked = asked.substr(1, asked.size() - 2);
  }
  const std::string a(asked);
  in6_addr x{}, y{};
  if (inet_pton(AF_INET6, a.c_str(), &x) == 1 && inet_pton(AF_INET6, ours.c_str(), &y) == 1) {
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  in_addr v{}, w{};
  if (inet_pton(AF_INET, a.c_str(), &v) == 1 && inet_pton(AF_INET, ours.c_str(), &w) == 1) {
    return v.s_addr == w.s_addr;
  }
  return a == ours;
}

// One Attach call, and the session's link to its Mosh client while it
// lasts. Its handlers run on its queue's thread; Deliver and End come from
// any thread.
class AttachCall final : public ClientLink,
                         public GrpcStreamCall<client::ServerDatagram, client::ClientDatagram> {
 public:
  static void Listen(MoshClientService* svc, grpc::ServerCompletionQueue* cq) {
    Request(std::shared_ptr<AttachCall>(new AttachCall(svc, cq)),
            [svc, cq](grpc::ServerContext* ctx, auto* stream, GrpcTag* tag) {
              svc->async()->RequestAttach(ctx, stream, cq, cq, tag);
            });
  }

  void Deliver(const uint8_t* data, size_t n) override;
  void End(int code, const std::string& why) override {
    Finish(grpc::Status(static_cast<grpc::StatusCode>(code), why));
  }
  const ClientEndpoint& Endpoint() const override { return endpoint_; }
  const std::string& Peer() const override { return peer_; }

 private:
  AttachCall(MoshClientService* svc, grpc::ServerCompletionQueue* cq)
      : GrpcStreamCall(svc->loop(), kMaxQueuedToClient),
        svc_(svc),
        cq_(cq),
        endpoint_(ClientEndpoint::Link(svc->mgr()->NewLinkId())) {}

  void accepted() override;
  void received(const client::ClientDatagram& m) override;
  void finished() override;
  // Refuses the call before any message; logged in debug.
  void refuse(grpc::StatusCode code, const std::string& why);
  // Carries the call to the owner of the session on `port` when another
  // instance owns it; false when etcd has no record of it elsewhere.
  bool forward(int port);

  MoshClientService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  const ClientEndpoint endpoint_;
  // Set before the stream is attached, then constant.
  std::string peer_;
  std::string source_;
  std::shared_ptr<Session> session_;
  bool attached_ = false;
};

void AttachCall::refuse(grpc::StatusCode code, const std::string& why) {
  if (svc_->mgr()->debug()) log::Print("Mosh client stream from " + peer_ + " refused: " + why);
  Finish(grpc::Status(code, why));
}

void AttachCall::accepted() {
  Listen(svc_, cq_);
  SessionManager* mgr = svc_->mgr();
  const auto& md = ctx_.client_metadata();
  std::string peer = ctx_.peer();
  // Carried here by another instance: the per-source limits count the
  // Mosh client's own address, not that instance's.
  if (auto f = md.find(kForwardedForMetadata); svc_->peerLink() && f != md.end()) {
    peer.assign(f->second.data(), f->second.size());
  }
  peer_ = PeerAddress(peer);
  source_ = PeerHost(peer);
  auto portMd = md.find(proto::kPublicPortMetadata);
  const int port = portMd == md.end()
                       ? 0
                       : parsePort(std::string_view(portMd->second.data(), portMd->second.size()));
  if (port == 0) {
    mgr->counters().clientRefusedInvalid++;
    refuse(grpc::StatusCode::INVALID_ARGUMENT,
           portMd == md.end() ? "missing public-port" : "malformed public-port (want 1-65535)");
    return;
  }
  if (svc_->forward() && !mgr->HoldsPort(port) && forward(port)) return;
  if (auto hostMd = md.find(proto::kPublicHostMetadata); hostMd != md.end()) {
    const std::string asked(hostMd->second.data(), hostMd->second.size());
    // A session of a slot claimed from a lost instance keeps the public
    // address its Mosh client knows.
    const std::string host = mgr->PublicHostOf(port);
    if (!sameHost(asked, host)) {
      mgr->counters().clientRefusedNotFound++;
      refuse(grpc::StatusCode::NOT_FOUND,
             (host == mgr->PublicHost() ? "this proxy's public host is " + host
                                        : "the session's public host is " + host) +
                 ", not " + asked);
      return;
    }
  }
  // Headers first: replies that come before they are sent wait in the
  // queue. The stream joins the session before the client sees them, so
  // that the session's replies after them find it.
  HoldWrites();
  SessionManager::AttachOutcome r =
      mgr->AttachClient(port, source_, std::static_pointer_cast<AttachCall>(Self()));
  if (!r.session) {
    refuse(static_cast<grpc::StatusCode>(r.code), r.message);
    return;
  }
  session_ = std::move(r.session);
  attached_ = true;
  Start();  // no headers when ended meanwhile (session closed, replaced)
}

bool AttachCall::forward(int port) {
  std::string unavailable;
  const PeerForwarder::Peer* peer = svc_->forward()->Owner(
      port, PeerForwarder::Call::kAttach, peer_, svc_->mgr()->debug(), &unavailable);
  if (!peer && unavailable.empty()) return false;
  if (!peer) {
    refuse(grpc::StatusCode::UNAVAILABLE, unavailable);
    return true;
  }
  Forward([peer](grpc::ClientContext* c, auto* reactor) { peer->client->async()->Attach(c, reactor); },
          kMaxQueuedToClient);
  return true;
}

void AttachCall::received(const client::ClientDatagram& m) {
  const std::string& d = m.datagram();
  if (d.empty()) return;
  svc_->mgr()->FromAttached(*session_, *this, reinterpret_cast<const uint8_t*>(d.data()),
                            d.size());
}

void AttachCall::finished() {
  if (attached_) svc_->mgr()->DetachClient(*session_, this, source_);
}

void AttachCall::Deliver(const uint8_t* data, size_t n) {
  Counters& c = svc_->mgr()->counters();
  switch (Push([&](client::ServerDatagram* m) { m->set_datagram(data, n); })) {
    case Queued::kYes:
      Counters::Count(c.toClientStream, c.toClientStreamBytes, n);
      return;
    case Queued::kEnded:
      c.dropNoClient++;
      return;
    case Queued::kFull:
      c.dropClientQueueFull++;
      return;
  }
}

}  // namespace

void MoshClientService::Listen() {
  loop_->ForEachQueue([this](grpc::ServerCompletionQueue* cq) { AttachCall::Listen(this, cq); });
}

}  // namespace quovel::proxy
