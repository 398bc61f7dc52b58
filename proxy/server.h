// quovel-proxy as one object: opens the state directory or joins the fleet
// in etcd when asked to, resolves the public host, restores the kept
// sessions, opens the envelope
// socket and/or the gRPC listener (and the Mosh clients' listener) over one
// session table, serves the
// metrics when asked to, and stops them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/udp_conn.h"
#include "proxy/counters.h"
#include "proxy/grpc_frontend.h"
#include "proxy/metrics_http.h"
#include "proxy/options.h"
#include "proxy/peer_envelope_carrier.h"
#include "proxy/peer_forwarder.h"
#include "proxy/peer_vouch_service.h"
#include "proxy/peer_vouchers.h"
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
  // With etcd: the forwarder of calls for other instances' sessions and
  // the peer listener (--peer-listen) for theirs to this one.
  Err startPeerLink();
  // Joins the fleet in etcd with the public host as this instance's slot.
  Err openEtcd(const ManagerConfig& cfg);
  // The metrics page for one scrape (on the endpoint's thread).
  std::string renderMetrics() const;
  // etcd: this instance claimed `slot` (claimer's thread); slots it no
  // longer holds (membership's thread).
  void slotClaimed(const std::string& slot, std::vector<StoredSession> rows);
  void slotsDropped(const std::vector<std::string>& slots);
  // Binds the envelope sockets and gRPC listeners of claimed slots that
  // are not bound yet (port thread, every tick).
  void bindSlotEnvelopes();
  // Whether the gRPC listener (--grpc-listen) is on the own public address.
  bool grpcOnPublicHost() const;
  // Sends an envelope from the socket of the claimed address quovel sent
  // to (the envelope socket's route); false when `local` is none of them.
  bool sendFromSlot(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data,
                    size_t n);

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
  std::unique_ptr<PeerForwarder> forward_;  // with etcd; outlives the front ends
  std::unique_ptr<PeerVouchers> vouchers_;  // with etcd; before forward_ goes
  std::unique_ptr<PeerVouchService> vouch_;  // --peer-listen; outlives peerGrpc_
  std::unique_ptr<GrpcFrontend> peerGrpc_;  // --peer-listen
  // With etcd and the envelope socket: envelopes for other instances'
  // sessions, carried to them; outlives the envelope sockets' threads.
  std::unique_ptr<PeerEnvelopeCarrier> carry_;
  std::unique_ptr<MetricsHTTP> metrics_;
  int grpcPort_ = 0;
  // The gRPC listener's credentials, also those of the claimed slots' ones.
  std::shared_ptr<grpc::ServerCredentials> grpcCreds_;
  int clientGrpcPort_ = 0;
  bool running_ = false;
  // With etcd, on the address of each claimed slot: an envelope socket
  // with the same port number when the own one is on the own public
  // address, and likewise a gRPC listener.
  struct SlotEnvelope {
    std::string slot;
    net::UDPAddr addr;                    // of the envelope socket; invalid: none
    std::unique_ptr<UDPFrontend> socket;  // null until bound
    std::string grpcListen;               // HOST:PORT of the gRPC listener; empty: none
    std::unique_ptr<GrpcFrontend> grpc;   // null until bound
    bool released = false;
    bool told = false;      // a failed bind of the envelope socket was logged
    bool grpcTold = false;  // ... of the gRPC listener
  };
  absl::Mutex slotsMu_;
  std::vector<std::unique_ptr<SlotEnvelope>> slotEnvelopes_ ABSL_GUARDED_BY(slotsMu_);
  bool slotsStopped_ ABSL_GUARDED_BY(slotsMu_) = false;  // Stop has begun
  std::atomic<size_t> slotEnvelopeCount_{0};  // of slotEnvelopes_, bound ones
};

}  // namespace quovel::proxy
