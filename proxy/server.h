// quovel-proxy as one object: opens the state directory or joins the fleet
// in etcd when asked to, resolves the public host, restores the kept
// sessions, opens the envelope
// socket and/or the gRPC listener (and the Mosh clients' listener) over one
// session table, serves the
// metrics when asked to, and stops them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/udp_conn.h"
#include "proxy/counters.h"
#include "proxy/grpc_frontend.h"
#include "proxy/metrics_http.h"
#include "proxy/options.h"
#include "proxy/session_manager.h"
#include "proxy/etcd_session_store.h"
#include "proxy/session_store.h"
#include "proxy/state_dir.h"
#include "proxy/udp_frontend.h"

namespace quovel::proxy {

// How a stop treats the open sessions.
enum class StopMode {
  kDrain,  // end every session and tell quovel (and remove them from the store)
  kKeep,   // keep them in the store for the next start; quovel hears nothing
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds everything, restores the kept sessions, starts the threads and
  // logs the listening addresses.
  Err Start();
  // Stops the listeners and logs the counters; the sessions are ended or
  // kept as `mode` says. Idempotent.
  void Stop(StopMode mode);
  // Keeps the sessions when there is a state directory or etcd and no
  // --drain-on-exit; ends them otherwise.
  void Stop();

  // Bound addresses (valid after Start).
  const net::UDPAddr& UDPAddr() const;     // envelope socket, or invalid
  int GRPCPort() const { return grpcPort_; }  // 0 when gRPC is off
  int ClientGRPCPort() const { return clientGrpcPort_; }  // 0 without --client-listen
  // The metrics endpoint, or an invalid address when it is off.
  const net::UDPAddr& MetricsAddr() const;
  const std::string& PublicHost() const { return publicHost_; }
  Counters& counters() { return counters_; }
  SessionManager& manager() { return *mgr_; }

 private:
  Err resolvePublic(ManagerConfig* cfg);
  // A gRPC listener on `listen`, asking for client certificates of the CA
  // file `clientCA` (option `caOption`) when set; with the Quovel service
  // or only the Mosh clients' (--client-listen).
  Err startGRPC(const std::string& listen, const std::string& clientCA, const char* caOption,
                bool quovel, std::unique_ptr<GrpcFrontend>* out, int* port);
  // Joins the fleet in etcd with the public host as this instance's slot.
  Err openEtcd(const ManagerConfig& cfg);
  // The metrics page for one scrape (on the endpoint's thread).
  std::string renderMetrics() const;

  Options opts_;
  Counters counters_;
  StateDir stateDir_;
  std::unique_ptr<SessionStore> store_;  // outlives mgr_
  EtcdSessionStore* etcd_ = nullptr;      // store_, with --etcd
  std::string publicHost_;
  std::unique_ptr<SessionManager> mgr_;
  std::unique_ptr<UDPFrontend> udp_;
  std::unique_ptr<GrpcFrontend> grpc_;
  std::unique_ptr<GrpcFrontend> clientGrpc_;
  std::unique_ptr<MetricsHTTP> metrics_;
  int grpcPort_ = 0;
  int clientGrpcPort_ = 0;
  bool running_ = false;
};

}  // namespace quovel::proxy
