// A gRPC listener of the proxy: one grpc::Server with the Quovel service,
// the MoshClient service and the health service (or, on the Mosh clients'
// listener of its own, the last two only; on the fleet's peer link, no
// NewSession) on completion-queue threads of
// our own
// (grpc_server_loop.h), the server's channel settings (grpc_tuning.h), and
// the order in which it all stops.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/grpc_client_service.h"
#include "proxy/grpc_health.h"
#include "proxy/grpc_server_loop.h"
#include "proxy/grpc_service.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class GrpcFrontend {
 public:
  // One thread: every completion is served where gRPC's poller found it,
  // with no hand-off between threads. More threads make each queue's
  // list of operations in flight shorter (see bench/README.md, "gRPC side:
  // the server's structure") but hand the poller from thread to thread.
  static constexpr int kDefaultThreads = 1;

  struct Config {
    std::string listen;  // HOST:PORT; port 0 picks one
    std::shared_ptr<grpc::ServerCredentials> creds;
    // Completion-queue threads (each with a queue of its own); 0: the
    // number in the environment variable QUOVEL_PROXY_GRPC_THREADS
    // (1-64), else kDefaultThreads.
    int threads = 0;
    QuovelService::CallHook hook;  // for tests
    // Serves the Quovel service; without it only MoshClient and health
    // (the Mosh clients' listener, --client-listen).
    bool quovel = true;
    // Calls for sessions other instances own are carried to them (null:
    // answered here; see peer_forwarder.h).
    PeerForwarder* forward = nullptr;
    // The fleet's peer link (--peer-listen): ProxyStream, CloseSession and
    // Attach for this instance's sessions; no NewSession.
    bool peerLink = false;
  };

  explicit GrpcFrontend(SessionManager* mgr) : mgr_(mgr) {}
  ~GrpcFrontend() { Stop(); }
  GrpcFrontend(const GrpcFrontend&) = delete;
  GrpcFrontend& operator=(const GrpcFrontend&) = delete;

  Err Start(const Config& c);
  int Port() const { return port_; }
  // The health service's answer.
  void SetServing(bool serving);
  // Refuses new calls, waits up to `grace` for the calls in progress (the
  // session table ends the streams), cancels what is left and stops the
  // threads. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  SessionManager* mgr_;
  std::unique_ptr<GrpcServerLoop> loop_;
  std::unique_ptr<QuovelService> quovel_;
  std::unique_ptr<MoshClientService> client_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace quovel::proxy
