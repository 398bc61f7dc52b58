// The Quovel gRPC service's handlers on the asynchronous API (the threads
// are grpc_server_loop.h's): NewSession, ProxyStream and CloseSession over
// the shared session table. A stream costs no thread of its own; it is the
// session's QuovelLink, and datagrams for quovel are queued on it in
// reused messages and written one at a time. With a forwarder (a fleet on
// etcd), a ProxyStream or CloseSession whose session another instance owns
// is carried to that instance's peer listener (peer_forwarder.h).
#pragma once

#include <functional>
#include <string_view>

#include "proto/quovel.grpc.pb.h"
#include "proxy/grpc_server_loop.h"
#include "proxy/peer_forwarder.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class QuovelService {
 public:
  // Sees the "session-token" of every ProxyStream (empty when it has
  // none) and the token of every CloseSession, on the loop's thread,
  // before the proxy acts on them. For tests.
  using CallHook = std::function<void(std::string_view method, std::string_view token)>;

  QuovelService(SessionManager* mgr, GrpcServerLoop* loop, CallHook hook = nullptr)
      : mgr_(mgr), loop_(loop), hook_(std::move(hook)) {}

  // Before Listen. Calls for sessions that other instances of the fleet
  // own are carried to them (public listeners, with etcd).
  void SetForwarder(PeerForwarder* f) { forward_ = f; }
  // This is the peer link (--peer-listen): NewSession is not served.
  void SetPeerLink() { peerLink_ = true; }

  // Registered with the builder before BuildAndStart.
  grpc::Service* service() { return &async_; }
  // Requests the first call of every method on every queue; after
  // BuildAndStart.
  void Listen();

  SessionManager* mgr() const { return mgr_; }
  GrpcServerLoop* loop() const { return loop_; }
  proto::Quovel::AsyncService* async() { return &async_; }
  const CallHook& hook() const { return hook_; }
  PeerForwarder* forward() const { return forward_; }
  bool peerLink() const { return peerLink_; }

 private:
  SessionManager* mgr_;
  GrpcServerLoop* loop_;
  CallHook hook_;
  PeerForwarder* forward_ = nullptr;
  bool peerLink_ = false;
  proto::Quovel::AsyncService async_;
};

}  // namespace quovel::proxy
