/*
 * Answers the Quovel service from gRPC's handler threads, while the test thread sets behaviour and
 * reads records through FakeQuovelServer. The two sides meet in fields guarded by mu_, and the
 * WaitFor methods sleep on that mutex until a condition over those fields holds. Each stream call
 * is recorded first, then refused or entered in live_, where Send and BreakStreams find it until
 * its handler leaves. Shutdown sets a flag that frees hanging CloseSession calls, cancels the live
 * streams and then waits for the server.
 */
#include "tests/support/fake_quovel_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "proto/grpc_keepalive.h"
#include "tests/support/loopback_ports.h"

namespace quovel::test {

using Clock = std::chrono::steady_clock;

using quovel::proto::CloseSessionRequest;
using quovel::proto::CloseSessionResponse;
using quovel::proto::NewSessionRequest;
using quovel::proto::NewSessionResponse;
using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

NewSessionAnswer NewSessionAnswer::Unavailable(std::vector<std::string> retryAfter) {
  NewSessionAnswer a;
  a.code = grpc::StatusCode::UNAVAILABLE;
  a.errorMessage = "proxy is starting up";
  // Each value becomes a trailer of its own, so two values give a repeated "retry-after" key and
  // an empty list gives none.
  for (auto& v : retryAfter) a.trailers.emplace_back("retry-after", v);
  return a;
}

// Borrows the context and stream that gRPC lends to one running handler. They are valid only until
// that handler returns, so they are used under mu_ while the entry is in live_.
struct FakeQuovelServer::Live {
  grpc::ServerContext* ctx;
  grpc::ServerReaderWriter<ProxyDataResponse, ProxyDataRequest>* rw;
  int index;
};

class FakeQuovelServer::Service final : public quovel::proto::Quovel::Service {
 public:
  explicit Service(FakeQuovelServer* s) : s_(s) {}

  grpc::Status NewSession(grpc::ServerContext* ctx, const NewSessionRequest*,
                          NewSessionResponse* resp) override {
    // The answer is copied out under the lock and then sent without it, so a test may change the
    // script meanwhile.
    NewSessionAnswer a;
    {
      absl::MutexLock lk(&s_->mu_);
      s_->newSessionCalls_.push_back(Clock::now());
      if (!s_->script_.empty()) {
        a = s_->script_.front();
        s_->script_.pop_front();
      } else {
        a = s_->default_;
      }
    }
    // Added before the status is chosen, so refusals and successes alike carry the trailers.
    for (auto& [k, v] : a.trailers) ctx->AddTrailingMetadata(k, v);
    if (a.code != grpc::StatusCode::OK) return grpc::Status(a.code, a.errorMessage);
    resp->mutable_client_addr()->set_host(a.host);
    resp->mutable_client_addr()->set_port(a.port);
    // Without hasToken the field is left unset, which is not the same as sending an empty token.
    if (a.hasToken) resp->set_session_token(a.token);
    return grpc::Status::OK;
  }

  grpc::Status CloseSession(grpc::ServerContext* ctx, const CloseSessionRequest* req,
                            CloseSessionResponse*) override {
    absl::MutexLock lk(&s_->mu_);
    // Recorded before any waiting, so WaitForClosed sees the token even while the call hangs.
    s_->closed_.push_back(req->session_token());
    // The caller giving up shows only in the context: looked at again every
    // 20 ms.
    auto released = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return !s_->closeHangs_ || s_->shutdown_ || ctx->IsCancelled();
    };
    while (!released()) {
      s_->mu_.AwaitWithTimeout(absl::Condition(&released), absl::Milliseconds(20));
    }
    return grpc::Status::OK;
  }

  grpc::Status ProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<ProxyDataResponse, ProxyDataRequest>* rw) override {
    StreamRecord rec;
    rec.at = Clock::now();
    // Metadata is a multimap, so a token sent twice is kept twice. The values are not
    // null-terminated, hence the explicit sizes.
    auto range = ctx->client_metadata().equal_range("session-token");
    for (auto it = range.first; it != range.second; ++it) {
      rec.hasToken = true;
      rec.tokens.emplace_back(it->second.data(), it->second.size());
    }
    std::shared_ptr<Live> live;
    {
      absl::MutexLock lk(&s_->mu_);
      // With refuse_ at 2, two calls are refused as it counts down to 0 and the third is accepted;
      // a negative value is never counted down and refuses until changed.
      bool refuse = s_->refuse_ != 0;
      if (s_->refuse_ > 0) --s_->refuse_;
      rec.accepted = !refuse;
      // Taken under the same lock as the push below, so the index matches this call's place in
      // Streams() even when calls arrive together.
      int index = static_cast<int>(s_->streams_.size());
      s_->streams_.push_back(rec);
        // A handler that returns a status without writing anything ends the
      // call without response headers.
      if (refuse && !s_->refuseInTurn_.empty()) {
        // With three statuses, successive calls get entries 0, 1, 2 and then 0 again.
        return s_->refuseInTurn_[s_->refuseNext_++ % s_->refuseInTurn_.size()];
      }
      if (refuse) return s_->refuseStatus_;
      live = std::make_shared<Live>(Live{ctx, rw, index});
    }
    // Sent before the stream enters live_, so Send cannot write to it while the headers are going
    // out.
    rw->SendInitialMetadata();
    {
      absl::MutexLock lk(&s_->mu_);
      s_->live_.push_back(live);
      ++s_->accepted_;
    }
    ProxyDataRequest req;
    // Read returns false once the client has finished writing or the call is cancelled, for
    // instance by BreakStreams.
    while (rw->Read(&req)) {
      absl::MutexLock lk(&s_->mu_);
      s_->received_.push_back(ReceivedMessage{req.has_message(), req.message(), live->index});
      }
    {
      absl::MutexLock lk(&s_->mu_);
      // Must happen before returning, because the context and stream that the entry points to end
      // with the handler. If Send is writing, this waits for mu_ until the write is over.
      std::erase(s_->live_, live);
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream ended by the fake proxy");
  }

 private:
  FakeQuovelServer* s_;
};

// Binds and closes again without listening, so another program can still take the port before a
// server is built on it.
bool FakeQuovelServer::CanListen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

FakeQuovelServer::FakeQuovelServer() : FakeQuovelServer(Options{}) {}

// The service only stores the pointer here; its handlers cannot run before BuildAndStart, by which
// time the fields are initialized.
FakeQuovelServer::FakeQuovelServer(Options opts) : service_(new Service(this)) {
  refuseStatus_ = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown session token");
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (opts.tls) {
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({kTestServerKeyPEM, kTestServerCertPEM});
    if (opts.requireClientCert) {
      // The test client's certificate itself serves as the root that clients are verified against.
      so.pem_root_certs = kTestClientCertPEM;
      so.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    creds = grpc::SslServerCredentials(so);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder b;
  // port_ receives the real port when the server starts, which is how a request for port 0 becomes
  // a usable Address(). It stays 0 when binding fails.
  b.AddListeningPort("127.0.0.1:" + std::to_string(opts.port), creds, &port_);
  b.RegisterService(service_.get());
  // Take the client's keepalive pings on idle streams, as the proxy does.
  proto::SetServerPingPolicy(&b);
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) {
    std::fprintf(stderr, "fake Quovel server: could not listen\n");
    std::abort();
  }
}

FakeQuovelServer::~FakeQuovelServer() { Shutdown(); }

void FakeQuovelServer::Shutdown() {
  {
    absl::MutexLock lk(&mu_);
    // Lets the destructor run after an explicit Shutdown without stopping the server twice.
    if (shutdown_) return;
    shutdown_ = true;
  }
  // Called with mu_ released: BreakStreams locks it itself, and the handlers need it to remove
  // their entries and finish.
  BreakStreams();
  // Calls still running after one second are cancelled, so a handler blocked in Read cannot hold
  // up Wait for good.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

std::string FakeQuovelServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeQuovelServer::ScriptNewSession(std::vector<NewSessionAnswer> answers) {
  absl::MutexLock lk(&mu_);
  // Replaces any answers left over from an earlier script.
  script_.assign(answers.begin(), answers.end());
}

void FakeQuovelServer::SetDefaultNewSession(NewSessionAnswer answer) {
  absl::MutexLock lk(&mu_);
  default_ = std::move(answer);
}

std::vector<Clock::time_point> FakeQuovelServer::NewSessionCalls() const {
  absl::MutexLock lk(&mu_);
  return newSessionCalls_;
}

void FakeQuovelServer::RefuseStreams(int n, grpc::Status status) {
  absl::MutexLock lk(&mu_);
  refuse_ = n;
  refuseStatus_ = std::move(status);
  // A list left in place would take precedence over the single status just set.
  refuseInTurn_.clear();
}

void FakeQuovelServer::RefuseStreamsInTurn(std::vector<grpc::Status> statuses) {
  absl::MutexLock lk(&mu_);
  refuse_ = -1;
  // An empty list still refuses every stream, with refuseStatus_ as the status.
  refuseInTurn_ = std::move(statuses);
  refuseNext_ = 0;
}

void FakeQuovelServer::AcceptStreams() {
  absl::MutexLock lk(&mu_);
  refuse_ = 0;
  refuseInTurn_.clear();
}

std::vector<StreamRecord> FakeQuovelServer::Streams() const {
  absl::MutexLock lk(&mu_);
  return streams_;
}

bool FakeQuovelServer::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  return await([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return streams_.size() >= n; }, timeout);
}

bool FakeQuovelServer::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const {
  // accepted_ counts all accepted streams so far and never goes down, so streams that have already
  // ended still count.
  return await([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return accepted_ >= n; }, timeout);
}

size_t FakeQuovelServer::LiveStreams() const {
  absl::MutexLock lk(&mu_);
  return live_.size();
}

std::vector<ReceivedMessage> FakeQuovelServer::Received() const {
  absl::MutexLock lk(&mu_);
  return received_;
}

bool FakeQuovelServer::WaitForReceived(size_t n, std::chrono::milliseconds timeout) const {
  return await([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return received_.size() >= n; }, timeout);
}

bool FakeQuovelServer::Send(const ProxyDataResponse& msg) {
  // Held during the write, so the stream's handler cannot end under it.
  absl::MutexLock lk(&mu_);
  if (live_.empty()) return false;
  // gRPC allows one Write alongside the handler's Read, but not two Writes at once; holding mu_
  // also keeps concurrent Send calls apart.
  return live_.back()->rw->Write(msg);
}

void FakeQuovelServer::BreakStreams() {
  absl::MutexLock lk(&mu_);
  // Only requests the cancellation; the entries leave live_ later, as each handler's Read fails.
  // WaitForNoLiveStreams waits for that.
  for (auto& l : live_) l->ctx->TryCancel();
}

bool FakeQuovelServer::WaitForNoLiveStreams(std::chrono::milliseconds timeout) const {
  return await([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return live_.empty(); }, timeout);
}

std::vector<std::string> FakeQuovelServer::ClosedTokens() const {
  absl::MutexLock lk(&mu_);
  return closed_;
}

bool FakeQuovelServer::WaitForClosed(size_t n, std::chrono::milliseconds timeout) const {
  return await([&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return closed_.size() >= n; }, timeout);
}

void FakeQuovelServer::SetCloseSessionHangs(bool hang) {
  absl::MutexLock lk(&mu_);
  // Clearing it frees calls that are already hanging, because their wait condition reads this
  // flag.
  closeHangs_ = hang;
}

}  // namespace quovel::test
