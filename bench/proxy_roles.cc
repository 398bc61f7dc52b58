/*
 * Plays the proxy's end of a quovel session, over UDP or over gRPC, and hands the open session to
 * the caller as a Transport. The UDP side answers one session request on a background thread,
 * connects its socket to the sender and then passes the descriptor to the transport. The gRPC side
 * runs a server whose ProxyStream handlers file their stream under its session token, wait while a
 * transport uses it, and return once that is destroyed. Start the UDP handshake before calling
 * Session, and destroy gRPC transports before shutting the server down.
 */
#include "bench/proxy_roles.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "bench/loopback_socket.h"
#include "proto/quovel.grpc.pb.h"
#include "proto/envelope_codec.h"
#include "proto/grpc_keepalive.h"
#include "proto/quovel.pb.h"

namespace qp = quovel::proto;

namespace bench {

namespace envelope = quovel::proto::codec;

// ---------------------------------------------------------------- datagrams

namespace {

class UdpEnvelopeTransport : public Transport {
 public:
  explicit UdpEnvelopeTransport(int fd) : fd_(fd) {}
  ~UdpEnvelopeTransport() override { close(fd_); }
  bool Send(const char* p, size_t n) override {
    size_t len = envelope::EncodeDataResponse(p, n, out_);
    ssize_t r = send(fd_, out_, len, 0);
    // Any error but EBADF counts as sent, so a refused datagram shows up as loss, not as the end
    // of the transport.
    return r >= 0 || errno != EBADF;
  }
  // Returns -1 once stopped, 0 when this call brought no payload, otherwise the payload's length,
  // cut to cap.
  ssize_t Recv(char* buf, size_t cap) override {
    if (stop_.load()) return -1;
    ssize_t r = recv(fd_, in_, sizeof in_, 0);
    // The flag is read again because Stop may have come while recv was blocked.
    if (r < 0) return stop_.load() ? -1 : 0;
    const uint8_t* payload;
    size_t n;
    if (!envelope::DataPayload(in_, size_t(r), &payload, &n)) return 0;  // keepalive or close
    n = std::min(n, cap);
    std::memcpy(buf, payload, n);
    return ssize_t(n);
  }
  void Stop() override { stop_ = true; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  uint8_t out_[envelope::kMaxEnvelope];
  uint8_t in_[envelope::kMaxEnvelope];
};

}  // namespace

// Shared by the answering thread and Session. The mutex guards done; quit is atomic because the
// thread polls it without the lock.
struct UdpProxy::Handshake {
  std::thread th;
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  std::atomic<bool> quit{false};
  std::string err;
};

UdpProxy::UdpProxy() {
  fd_ = LoopbackSocket(0, 100);
  if (fd_ >= 0) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

// The thread uses both hs_ and fd_, so it is joined before the socket closes. After a successful
// Session both are already given up and nothing is left to do.
UdpProxy::~UdpProxy() {
  if (hs_) {
    hs_->quit = true;
    if (hs_->th.joinable()) hs_->th.join();
  }
  if (fd_ >= 0) close(fd_);
}

void UdpProxy::StartHandshake(const std::string& token) {
  hs_ = std::make_unique<Handshake>();
  hs_->th = std::thread([this, token] {
    uint8_t buf[4096];
    while (!hs_->quit.load()) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A failed receive only leads back to the quit check.
      if (n < 0) continue;
      qp::Request req;
      if (!req.ParseFromArray(buf, int(n)) || req.magic() != 4242 || !req.has_type() ||
          req.type() != qp::Request::NEW_SESSION)
        continue;
      qp::NewSessionResponse nsr;
      nsr.mutable_client_addr()->set_host("127.0.0.1");
      nsr.mutable_client_addr()->set_port(60001);
      nsr.set_session_token(token);
      qp::Response resp;
      resp.set_magic(4242);
      resp.set_type(qp::Response::NEW_SESSION);
      resp.set_message(nsr.SerializeAsString());
      std::string out = resp.SerializeAsString();
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      // Connecting lets the transport use plain send and recv, and makes the kernel drop datagrams
      // from other senders.
      connect(fd_, reinterpret_cast<sockaddr*>(&from), flen);
      // Set last, so that Session wakes only when the socket is already connected.
      absl::MutexLock g(&hs_->mu);
      hs_->done = true;
      return;
    }
  });
}

// A timeout leaves the thread and socket in place, so Session can be called again. Success moves
// the socket out: ok() is false from then on.
std::unique_ptr<Transport> UdpProxy::Session(int timeoutMs, std::string* err) {
  if (!hs_) {
    *err = "no handshake started";
    return nullptr;
  }
  {
    absl::MutexLock lk(&hs_->mu);
    if (!hs_->mu.AwaitWithTimeout(absl::Condition(&hs_->done), absl::Milliseconds(timeoutMs))) {
      *err = "quovel sent no session request";
      return nullptr;
    }
  }
  hs_->th.join();
  hs_.reset();
  int fd = fd_;
  fd_ = -1;
  return std::make_unique<UdpEnvelopeTransport>(fd);
}

// --------------------------------------------------------------------- gRPC

namespace {

using Stream = grpc::ServerReaderWriter<qp::ProxyDataResponse, qp::ProxyDataRequest>;

// One open ProxyStream, shared by its handler and the transport. gRPC owns stream and ctx, which
// are valid only until the handler returns.
struct Slot {
  Stream* stream = nullptr;
  grpc::ServerContext* ctx = nullptr;
  std::atomic<bool> attached{false};
  std::atomic<bool> released{false};
};

class Service final : public qp::Quovel::Service {
 public:
  grpc::Status NewSession(grpc::ServerContext*, const qp::NewSessionRequest*,
                          qp::NewSessionResponse* resp) override {
    // Numbers start at 1, so the first token is bench-grpc-1. NextToken builds the same text from
    // this counter; change both together.
    int id = next_.fetch_add(1);
    resp->mutable_client_addr()->set_host("127.0.0.1");
    resp->mutable_client_addr()->set_port(60001);
    resp->set_session_token("bench-grpc-" + std::to_string(id));
    return grpc::Status::OK;
  }
  grpc::Status CloseSession(grpc::ServerContext*, const qp::CloseSessionRequest*,
                            qp::CloseSessionResponse*) override {
    closes_.fetch_add(1);
    return grpc::Status::OK;
  }
  grpc::Status ProxyStream(grpc::ServerContext* ctx, Stream* stream) override {
    std::string token;
    auto it = ctx->client_metadata().find("session-token");
    if (it != ctx->client_metadata().end()) token.assign(it->second.data(), it->second.size());
    // Sent now, since gRPC would otherwise hold the headers back until the first write.
    stream->SendInitialMetadata();
    auto slot = std::make_shared<Slot>();
    slot->stream = stream;
    slot->ctx = ctx;
    {
      absl::MutexLock g(&mu_);
      slots_[token] = slot;
      cv_.SignalAll();
    }
    // The transport reads and writes this stream from the load threads; the
    // handler stays until the transport lets go of it (or nobody took it and
    // the call is over).
    absl::MutexLock lk(&mu_);
    // Once attached, only Release ends the wait: a cancelled call must not free a stream the
    // transport still uses.
    while (!slot->released.load()) {
      if (!slot->attached.load() && (ctx->IsCancelled() || shutdown_)) break;
      // Cancellation does not signal cv_, so it is polled every 20 ms.
      cv_.WaitWithTimeout(&mu_, absl::Milliseconds(20));
    }
    auto cur = slots_.find(token);
    // A newer stream may have taken over the token; its slot must stay.
    if (cur != slots_.end() && cur->second == slot) slots_.erase(cur);
    return grpc::Status::OK;
  }

  std::shared_ptr<Slot> Take(const std::string& token, int timeoutMs) {
    absl::MutexLock lk(&mu_);
    const absl::Time deadline = absl::Now() + absl::Milliseconds(timeoutMs);
    while (slots_.count(token) == 0 && !cv_.WaitWithDeadline(&mu_, deadline)) {
    }
    auto it = slots_.find(token);
    if (it == slots_.end()) return nullptr;
    // Set under the lock the handler checks it with, so the handler cannot leave between the
    // lookup and this line.
    it->second->attached = true;
    return it->second;
  }
  void Release(const std::shared_ptr<Slot>& s) {
    absl::MutexLock g(&mu_);
    s->released = true;
    cv_.SignalAll();
  }
  void BeginShutdown() {
    absl::MutexLock g(&mu_);
    shutdown_ = true;
    cv_.SignalAll();
  }
  int Next() const { return next_.load(); }
  int Closes() const { return closes_.load(); }

 private:
  std::atomic<int> next_{1};
  std::atomic<int> closes_{0};
  absl::Mutex mu_;
  absl::CondVar cv_;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Slot>> slots_ ABSL_GUARDED_BY(mu_);
};

class GrpcTransport : public Transport {
 public:
  GrpcTransport(Service* svc, std::shared_ptr<Slot> slot) : svc_(svc), slot_(std::move(slot)) {}
  // Cancel first, release second: after Release the handler may return, and the stream and context
  // go with it.
  ~GrpcTransport() override {
    Stop();
    svc_->Release(slot_);
  }
  bool Send(const char* p, size_t n) override {
    if (ended_.load()) return false;
    // Send alone uses resp_ and Recv alone uses req_, so one thread may write while another reads,
    // as gRPC allows.
    resp_.set_message(p, n);
    return slot_->stream->Write(resp_);
  }
  ssize_t Recv(char* buf, size_t cap) override {
    // Read fails when the client is done or Stop has cancelled the call; Send refuses from then
    // on.
    if (!slot_->stream->Read(&req_)) {
      ended_ = true;
      return -1;
    }
    const std::string& m = req_.message();
    size_t n = std::min(m.size(), cap);
    std::memcpy(buf, m.data(), n);
    return ssize_t(n);
  }
  void Stop() override {
    if (!stopped_.exchange(true)) slot_->ctx->TryCancel();
  }

 private:
  Service* svc_;
  std::shared_ptr<Slot> slot_;
  qp::ProxyDataResponse resp_;
  qp::ProxyDataRequest req_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace

// svc is declared before server so that it is destroyed after it; the server calls into it.
struct GrpcProxy::Impl {
  Service svc;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

GrpcProxy::GrpcProxy() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder b;
  // Port 0 asks for a free port, which BuildAndStart stores in impl_->port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  b.RegisterService(&impl_->svc);
  // quovel pings every 10 s, also without data: accept that.
  qp::SetServerPingPolicy(&b);
  impl_->server = b.BuildAndStart();
}

GrpcProxy::~GrpcProxy() { Shutdown(); }

bool GrpcProxy::ok() const { return impl_->server && impl_->port > 0; }
int GrpcProxy::port() const { return impl_->port; }
std::string GrpcProxy::NextToken() const { return "bench-grpc-" + std::to_string(impl_->svc.Next()); }
int GrpcProxy::Closes() const { return impl_->svc.Closes(); }

std::unique_ptr<Transport> GrpcProxy::Session(const std::string& token, int timeoutMs, std::string* err) {
  auto slot = impl_->svc.Take(token, timeoutMs);
  if (!slot) {
    *err = "no ProxyStream with session-token " + token;
    return nullptr;
  }
  return std::make_unique<GrpcTransport>(&impl_->svc, std::move(slot));
}

// BeginShutdown frees the handlers nobody attached to. Attached ones return only when their
// transport is destroyed, and Wait blocks until then. A second call finds no server and does
// nothing.
void GrpcProxy::Shutdown() {
  if (!impl_->server) return;
  impl_->svc.BeginShutdown();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  impl_->server.reset();
}

}  // namespace bench
