#include "proxy/grpc_peer_datagrams.h"

#include <memory>
#include <string>

#include "base/log.h"
#include "proxy/carried_address.h"
#include "proxy/envelope.h"
#include "proxy/grpc_peer.h"
#include "proxy/grpc_stream_call.h"
#include "proxy/peer_via.h"
#include "proxy/session_envelope.h"

namespace quovel::proxy {
namespace {

class CarryCall;

// The way back to quovel through the instance of one Carry call; it holds
// the call weakly, so that sessions never keep an ended call alive.
class CarryVia final : public PeerVia {
 public:
  CarryVia(std::weak_ptr<CarryCall> call, std::string name, Counters* counters)
      : call_(std::move(call)), name_(std::move(name)), counters_(counters) {}
  bool Send(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data,
            size_t n) override;
  const std::string& Name() const override { return name_; }

 private:
  const std::weak_ptr<CarryCall> call_;
  const std::string name_;
  Counters* const counters_;
};

// One Carry call: envelopes that another instance received for sessions
// here, and this instance's envelopes for quovel going back. Its handlers
// run on its queue's thread; Reply comes from any thread.
class CarryCall final
    : public GrpcStreamCall<peer::CarriedEnvelope, peer::CarriedEnvelope> {
 public:
  static void Listen(PeerDatagramService* svc, grpc::ServerCompletionQueue* cq) {
    Request(std::shared_ptr<CarryCall>(new CarryCall(svc, cq)),
            [svc, cq](grpc::ServerContext* ctx, auto* stream, GrpcTag* tag) {
              svc->async()->RequestCarry(ctx, stream, cq, cq, tag);
            });
  }

  bool Reply(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data, size_t n) {
    Counters& c = svc_->mgr()->counters();
    switch (Push([&](peer::CarriedEnvelope* m) {
      m->set_envelope(data, n);
      EncodeCarriedAddress(to, m->mutable_quovel());
      EncodeCarriedAddress(local, m->mutable_local());
    })) {
      case Queued::kYes:
        c.peerToPeer++;
        return true;
      case Queued::kEnded:
        c.dropPeerLink++;
        return false;
      case Queued::kFull:
        c.dropPeerQueueFull++;
        return false;
    }
    return false;
  }

 private:
  CarryCall(PeerDatagramService* svc, grpc::ServerCompletionQueue* cq)
      : GrpcStreamCall(svc->loop(), PeerDatagramService::kMaxQueued), svc_(svc), cq_(cq) {}

  void accepted() override {
    Listen(svc_, cq_);
    peer_ = PeerAddress(ctx_.peer());
    via_ = std::make_shared<CarryVia>(std::static_pointer_cast<CarryCall>(Self()), peer_,
                                      &svc_->mgr()->counters());
    uint64_t held = 0;
    if (svc_->mgr()->debug() || svc_->openLog().Pass(LogThrottle::Clock::now(), &held)) {
      log::Print("peer link: instance at " + peer_ + " carries envelopes here" +
                 (held ? " (" + std::to_string(held) + " more streams since the last line)" : ""));
    }
    // Envelopes for quovel wait for the headers (one write at a time).
    HoldWrites();
    Start();
  }

  void received(const peer::CarriedEnvelope& m) override {
    SessionManager* mgr = svc_->mgr();
    Counters& c = mgr->counters();
    c.peerFromPeer++;
    net::UDPAddr from, local;
    const std::string& env = m.envelope();
    if (!DecodeCarriedAddress(m.quovel(), &from) || !DecodeCarriedAddress(m.local(), &local) ||
        env.size() > kMaxIncoming) {
      c.dropGarbage++;
      return;
    }
    // Checked as on the envelope socket: the carrying instance passes on
    // what it could not tell apart from garbage as well.
    switch (DecodeRequest(reinterpret_cast<const uint8_t*>(env.data()), env.size(), &req_)) {
      case EnvelopeCheck::kOk:
        break;
      case EnvelopeCheck::kGarbage:
        c.dropGarbage++;
        return;
      case EnvelopeCheck::kBadMagic:
        c.dropMagic++;
        return;
      case EnvelopeCheck::kBadType:
        c.dropBadType++;
        return;
    }
    // A session request is answered where it arrived; none comes here.
    if (req_.type() == proto::Request::NEW_SESSION) {
      c.dropBadType++;
      return;
    }
    if (!ApplySessionEnvelope(*mgr, req_, &data_, from, local, via_)) {
      c.dropPeerUnknownToken++;
      if (mgr->debug()) {
        log::Print("dropped envelope with unknown token from " + from.String() +
                   " carried by instance at " + peer_);
      }
    }
  }

  void finished() override {
    uint64_t held = 0;
    if (svc_->mgr()->debug() || svc_->endLog().Pass(LogThrottle::Clock::now(), &held)) {
      log::Print("peer link: envelope stream from instance at " + peer_ + " ended" +
                 (held ? " (" + std::to_string(held) + " more since the last line)" : ""));
    }
  }

  PeerDatagramService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  // Set in accepted(), then constant.
  std::string peer_;
  std::shared_ptr<PeerVia> via_;
  // Loop thread only.
  proto::Request req_;
  proto::ProxyDataRequest data_;
};

bool CarryVia::Send(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data,
                    size_t n) {
  std::shared_ptr<CarryCall> call = call_.lock();
  if (!call) {
    counters_->dropPeerLink++;
    return false;
  }
  return call->Reply(to, local, data, n);
}

}  // namespace

void PeerDatagramService::Listen() {
  loop_->ForEachQueue([this](grpc::ServerCompletionQueue* cq) { CarryCall::Listen(this, cq); });
}

}  // namespace quovel::proxy
