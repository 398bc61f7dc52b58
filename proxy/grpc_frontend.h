// A gRPC listener of the proxy: one grpc::Server with the Quovel service,
// the MoshClient service and the health service (or, on the Mosh clients'
// listener of its own, the last two only; on the fleet's peer link, no
// NewSession but the PeerDatagrams service) on completion-queue threads of
// our own
// (grpc_server_loop.h), the server's channel settings (grpc_tuning.h), and
// the order in which it all stops.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "proxy/grpc_client_service.h"
#include "proxy/grpc_health.h"
#include "proxy/grpc_peer_datagrams.h"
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
    // The port is this server's alone (no SO_REUSEPORT): on another
    // instance's public address, a bind fails while the old owner's
    // listener is still there, instead of sharing its connections.
    bool exclusivePort = false;
    // Calls for sessions other instances own are carried to them (null:
    // answered here; see peer_forwarder.h).
    PeerForwarder* forward = nullptr;
    // The fleet's peer link (--peer-listen): ProxyStream, CloseSession and
    // Attach for this instance's sessions, and envelopes carried here by
    // other instances (PeerDatagrams); no NewSession.
    bool peerLink = false;
    // One more service to serve (on the peer link: vouchers), or null.
    grpc::Service* extra = nullptr;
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
  // threads. Idempotent, also from two threads at once.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  SessionManager* mgr_;
  // Held by Stop and SetServing: a listener the proxy gives up on one thread
  // while it stops on another stops once.
  absl::Mutex stopMu_;
  std::unique_ptr<GrpcServerLoop> loop_ ABSL_GUARDED_BY(stopMu_);
  std::unique_ptr<QuovelService> quovel_ ABSL_GUARDED_BY(stopMu_);
  std::unique_ptr<MoshClientService> client_ ABSL_GUARDED_BY(stopMu_);
  std::unique_ptr<HealthService> health_ ABSL_GUARDED_BY(stopMu_);
  std::unique_ptr<PeerDatagramService> datagrams_ ABSL_GUARDED_BY(stopMu_);  // peer link only
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(stopMu_);
  int port_ = 0;
};

}  // namespace quovel::proxy
