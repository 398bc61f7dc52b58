#include "proxy/grpc_client_service.h"

#include <arpa/inet.h>

#include <cstring>

#include <memory>
#include <string>
#include <string_view>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "proto/wire.h"
#include "proxy/client_endpoint.h"
#include "proxy/grpc_peer.h"
#include "proxy/message_ring.h"

namespace quovel::proxy {
namespace {

// At most this many replies wait for a slow client; later ones are dropped
// and counted, as on a quovel stream (Mosh sends what matters again).
constexpr size_t kMaxQueued = 256;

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
// any thread. It keeps itself alive (self_) until its Finish has completed
// and no operation of it is in flight; the session may hold it a little
// longer, and then it refuses work.
class AttachCall final : public ClientLink {
 public:
  static void Listen(MoshClientService* svc, grpc::ServerCompletionQueue* cq) {
    auto c = std::shared_ptr<AttachCall>(new AttachCall(svc, cq));
    absl::MutexLock lk(&c->mu_);
    c->self_ = c;
    svc->async()->RequestAttach(&c->ctx_, &c->stream_, cq, cq, &c->acceptTag_);
  }
  ~AttachCall() override { svc_->loop()->Release(); }

  void Deliver(const uint8_t* data, size_t n) override;
  void End(int code, const std::string& why) override;
  const ClientEndpoint& Endpoint() const override { return endpoint_; }
  const std::string& Peer() const override { return peer_; }

 private:
  AttachCall(MoshClientService* svc, grpc::ServerCompletionQueue* cq)
      : svc_(svc), cq_(cq), endpoint_(ClientEndpoint::Link(svc->mgr()->NewLinkId())) {
    svc_->loop()->Hold();
  }

  void onAccept(bool ok);
  void onHeaders(bool ok);
  void onRead(bool ok);
  void onWrite(bool ok);
  void onFinish(bool ok);

  // Refuses the call before any message: counted, logged in debug.
  void refuse(grpc::StatusCode code, const std::string& why);
  // Ends the stream unless it has ended; `mu_` held.
  void finishLocked(grpc::Status st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void writeFrontLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // After an operation completed (`mu_` held): hands back the last
  // reference to this call when nothing of it is left in flight.
  std::shared_ptr<AttachCall> releaseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  MoshClientService* const svc_;
  grpc::ServerCompletionQueue* const cq_;
  const ClientEndpoint endpoint_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<client::ServerDatagram, client::ClientDatagram> stream_{&ctx_};
  // Set before the stream is attached, then constant.
  std::string peer_;
  std::string source_;
  std::shared_ptr<Session> session_;
  bool attached_ = false;
  // Loop thread only.
  client::ClientDatagram req_;

  absl::Mutex mu_;
  std::shared_ptr<AttachCall> self_ ABSL_GUARDED_BY(mu_);
  int inFlight_ ABSL_GUARDED_BY(mu_) = 0;        // operations started, not yet completed
  bool finished_ ABSL_GUARDED_BY(mu_) = false;   // Finish started (or the call never began)
  bool finishDone_ ABSL_GUARDED_BY(mu_) = false;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;    // the headers or a message in flight
  MessageRing<client::ServerDatagram> ring_ ABSL_GUARDED_BY(mu_){kMaxQueued};

  MemberTag<AttachCall, &AttachCall::onAccept> acceptTag_{this};
  MemberTag<AttachCall, &AttachCall::onHeaders> headersTag_{this};
  MemberTag<AttachCall, &AttachCall::onRead> readTag_{this};
  MemberTag<AttachCall, &AttachCall::onWrite> writeTag_{this};
  MemberTag<AttachCall, &AttachCall::onFinish> finishTag_{this};
};

std::shared_ptr<AttachCall> AttachCall::releaseLocked() {
  if (finishDone_ && inFlight_ == 0) return std::move(self_);
  return nullptr;
}

void AttachCall::finishLocked(grpc::Status st) {
  if (finished_) return;
  finished_ = true;
  ++inFlight_;
  stream_.Finish(st, &finishTag_);
}

void AttachCall::writeFrontLocked() {
  writing_ = true;
  ++inFlight_;
  stream_.Write(ring_.Front(), &writeTag_);
}

void AttachCall::refuse(grpc::StatusCode code, const std::string& why) {
  if (svc_->mgr()->debug()) log::Print("Mosh client stream from " + peer_ + " refused: " + why);
  absl::MutexLock lk(&mu_);
  finishLocked(grpc::Status(code, why));
}

void AttachCall::onAccept(bool ok) {
  if (!ok) {
    // The server is stopping: no call began.
    std::shared_ptr<AttachCall> last;
    absl::MutexLock lk(&mu_);
    finished_ = finishDone_ = true;
    last = releaseLocked();
    return;
  }
  Listen(svc_, cq_);
  SessionManager* mgr = svc_->mgr();
  const std::string peer = ctx_.peer();
  peer_ = PeerAddress(peer);
  source_ = PeerHost(peer);
  const auto& md = ctx_.client_metadata();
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
  if (auto hostMd = md.find(proto::kPublicHostMetadata); hostMd != md.end()) {
    if (!sameHost(std::string_view(hostMd->second.data(), hostMd->second.size()),
                  mgr->PublicHost())) {
      mgr->counters().clientRefusedNotFound++;
      refuse(grpc::StatusCode::NOT_FOUND,
             "this proxy's public host is " + mgr->PublicHost() + ", not " +
                 std::string(hostMd->second.data(), hostMd->second.size()));
      return;
    }
  }
  std::shared_ptr<AttachCall> self;
  {
    // Headers first: replies that come before they are sent wait in the
    // queue.
    absl::MutexLock lk(&mu_);
    self = self_;
    writing_ = true;
  }
  // The stream joins the session before the client sees the headers, so
  // that the session's replies after them find it.
  SessionManager::AttachOutcome r = mgr->AttachClient(port, source_, self);
  if (!r.session) {
    absl::MutexLock lk(&mu_);
    writing_ = false;
    if (mgr->debug()) log::Print("Mosh client stream from " + peer_ + " refused: " + r.message);
    finishLocked(grpc::Status(static_cast<grpc::StatusCode>(r.code), r.message));
    return;
  }
  session_ = std::move(r.session);
  attached_ = true;
  absl::MutexLock lk(&mu_);
  if (finished_) {
    writing_ = false;  // ended meanwhile (session closed, replaced): no headers
  } else {
    inFlight_ += 2;
    stream_.SendInitialMetadata(&headersTag_);
    stream_.Read(&req_, &readTag_);
  }
}

void AttachCall::onHeaders(bool ok) {
  std::shared_ptr<AttachCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  writing_ = false;
  if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
  last = releaseLocked();
}

void AttachCall::onRead(bool ok) {
  if (!ok) {
    // The client cancelled or half-closed, or the call broke.
    std::shared_ptr<AttachCall> last;
    absl::MutexLock lk(&mu_);
    --inFlight_;
    finishLocked(grpc::Status::OK);
    last = releaseLocked();
    return;
  }
  const std::string& d = req_.datagram();
  if (!d.empty()) {
    svc_->mgr()->FromAttached(*session_, *this, reinterpret_cast<const uint8_t*>(d.data()),
                              d.size());
  }
  std::shared_ptr<AttachCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  if (!finished_) {
    req_.Clear();
    ++inFlight_;
    stream_.Read(&req_, &readTag_);
  }
  last = releaseLocked();
}

void AttachCall::onWrite(bool ok) {
  std::shared_ptr<AttachCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  writing_ = false;
  ring_.Pop();
  if (ok && !finished_ && ring_.Size() > 0) writeFrontLocked();
  last = releaseLocked();
}

void AttachCall::onFinish(bool) {
  if (attached_) svc_->mgr()->DetachClient(*session_, this, source_);
  std::shared_ptr<AttachCall> last;
  absl::MutexLock lk(&mu_);
  --inFlight_;
  finishDone_ = true;
  last = releaseLocked();
}

void AttachCall::Deliver(const uint8_t* data, size_t n) {
  Counters& c = svc_->mgr()->counters();
  absl::MutexLock lk(&mu_);
  if (finished_) {
    c.dropNoClient++;
    return;
  }
  client::ServerDatagram* m = ring_.Push();
  if (!m) {
    c.dropClientQueueFull++;
    return;
  }
  m->set_datagram(data, n);
  Counters::Count(c.toClientStream, c.toClientStreamBytes, n);
  if (!writing_) writeFrontLocked();
}

void AttachCall::End(int code, const std::string& why) {
  absl::MutexLock lk(&mu_);
  finishLocked(grpc::Status(static_cast<grpc::StatusCode>(code), why));
}

}  // namespace

void MoshClientService::Listen() {
  loop_->ForEachQueue([this](grpc::ServerCompletionQueue* cq) { AttachCall::Listen(this, cq); });
}

}  // namespace quovel::proxy
