/*
 * Brings one gRPC listener up and down in a fixed order. Start creates the thread loop and the
 * configured services, registers them, builds the server, posts the first call requests and only
 * then runs the queue threads. Stop ends the health watches, shuts the server down, drains the
 * loop and then frees the objects. One mutex serializes Start, SetServing and Stop.
 */
#include "proxy/grpc_frontend.h"

#include <grpcpp/server_builder.h>

#include <cstdlib>

#include "base/log.h"
#include "proxy/grpc_tuning.h"

namespace quovel::proxy {

namespace {

// A positive request wins with no upper limit; the 1-64 range binds only the environment value.
// "8" gives 8, while "abc" (0 from atoi) and "65" are logged and fall through to the default.
int threadsFor(int asked) {
  if (asked > 0) return asked;
  if (const char* env = std::getenv("QUOVEL_PROXY_GRPC_THREADS")) {
    int n = std::atoi(env);
    if (n >= 1 && n <= 64) return n;
    log::Print(std::string("QUOVEL_PROXY_GRPC_THREADS=") + env + " ignored (1-64)");
  }
  return GrpcFrontend::kDefaultThreads;
}

}  // namespace

Err GrpcFrontend::Start(const Config& c) {
  absl::MutexLock l(&stopMu_);
  loop_ = std::make_unique<GrpcServerLoop>(threadsFor(c.threads));
  if (c.quovel) {
    quovel_ = std::make_unique<QuovelService>(mgr_, loop_.get(), c.hook);
    quovel_->SetForwarder(c.forward);
    if (c.peerLink) quovel_->SetPeerLink();
  }
  client_ = std::make_unique<MoshClientService>(mgr_, loop_.get());
  client_->SetForwarder(c.forward);
  if (c.peerLink) client_->SetPeerLink();
  health_ = std::make_unique<HealthService>(loop_.get());
  if (c.peerLink) datagrams_ = std::make_unique<PeerDatagramService>(mgr_, loop_.get());
  grpc::ServerBuilder b;
  b.AddListeningPort(c.listen, c.creds, &port_);
  if (quovel_) b.RegisterService(quovel_->service());
  b.RegisterService(client_->service());
  b.RegisterService(health_->service());
  if (datagrams_) b.RegisterService(datagrams_->service());
  if (c.extra) b.RegisterService(c.extra);
  ApplyServerChannelArgs(&b);
  if (c.exclusivePort) b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(64 * 1024);
  loop_->AddTo(&b);
  server_ = b.BuildAndStart();
  // No call has been requested on the queues yet, so no handler can point at these objects, and
  // the null server_ makes a later Stop return early.
  if (!server_ || port_ == 0) {
    server_.reset();
    port_ = 0;
    loop_.reset();
    quovel_.reset();
    client_.reset();
    health_.reset();
    datagrams_.reset();
    return Err::New("cannot listen for gRPC on " + c.listen);
  }
  if (quovel_) quovel_->Listen();
  client_->Listen();
  health_->Listen();
  if (datagrams_) datagrams_->Listen();
  loop_->Start();
  return {};
}

void GrpcFrontend::SetServing(bool serving) {
  absl::MutexLock l(&stopMu_);
  if (health_) health_->SetServing(serving);
}

void GrpcFrontend::Stop(std::chrono::milliseconds grace) {
  absl::MutexLock l(&stopMu_);
  if (!server_) return;
  health_->Shutdown();
  // The loop threads must still be running here, because calls end through completions on their
  // queues.
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  // Both outcomes leave server_ null, so a second Stop does nothing.
  if (!loop_->Stop(std::chrono::seconds(10))) {
    // Calls that could still start operations on the queues: leave the
    // queues, the threads and what the calls point to for the process's end.
    (void)loop_.release();
    (void)quovel_.release();
    (void)client_.release();
    (void)health_.release();
    (void)datagrams_.release();
    (void)server_.release();
    return;
  }
  server_.reset();
  quovel_.reset();
  client_.reset();
  health_.reset();
  datagrams_.reset();
  loop_.reset();
}

}  // namespace quovel::proxy
