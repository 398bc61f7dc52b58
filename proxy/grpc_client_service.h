// The MoshClient gRPC service's handler on the asynchronous API (the
// threads are grpc_server_loop.h's): Attach, by which a Mosh client on a
// network without UDP reaches its session. An attached stream is one more
// source of the session's Mosh client datagrams beside the public port,
// under the same rule for who gets the replies (client_roaming.h); it costs
// no thread of its own, and replies are queued on it in reused messages
// and written one at a time.
#pragma once

#include "proto/client.grpc.pb.h"
#include "proxy/grpc_server_loop.h"
#include "proxy/peer_forwarder.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class MoshClientService {
 public:
  MoshClientService(SessionManager* mgr, GrpcServerLoop* loop) : mgr_(mgr), loop_(loop) {}

  // Before Listen: an Attach for a session another instance of the fleet
  // owns is carried to it (public listeners, with etcd).
  void SetForwarder(PeerForwarder* f) { forward_ = f; }
  // This is the peer link (--peer-listen): a call's source is the one the
  // instance that carried it here names.
  void SetPeerLink() { peerLink_ = true; }

  // Registered with the builder before BuildAndStart.
  grpc::Service* service() { return &async_; }
  // Requests the first Attach call on every queue; after BuildAndStart.
  void Listen();

  SessionManager* mgr() const { return mgr_; }
  GrpcServerLoop* loop() const { return loop_; }
  PeerForwarder* forward() const { return forward_; }
  bool peerLink() const { return peerLink_; }
  client::MoshClient::AsyncService* async() { return &async_; }

 private:
  SessionManager* mgr_;
  GrpcServerLoop* loop_;
  PeerForwarder* forward_ = nullptr;
  bool peerLink_ = false;
  client::MoshClient::AsyncService async_;
};

}  // namespace quovel::proxy
