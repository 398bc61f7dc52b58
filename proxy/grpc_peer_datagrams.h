// The PeerDatagrams service on the peer listener (--peer-listen), on the
// asynchronous API (grpc_server_loop.h): the owner's side of the datagram
// transport behind a UDP load balancer. Another instance that receives
// envelopes for this instance's sessions carries them here on a Carry
// stream (peer_envelope_carrier.h); each is handled as if it had come to
// this instance's own envelope socket, and a session whose quovel was last
// heard that way sends its envelopes for quovel back on the same stream,
// for that instance to send from the address quovel sent to.
#pragma once

#include "proto/peer_datagrams.grpc.pb.h"
#include "proxy/grpc_server_loop.h"
#include "proxy/log_throttle.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class PeerDatagramService {
 public:
  // Envelopes for quovel that wait on one stream at most; beyond, they
  // are dropped and counted.
  static constexpr size_t kMaxQueued = 1024;

  PeerDatagramService(SessionManager* mgr, GrpcServerLoop* loop) : mgr_(mgr), loop_(loop) {}

  // Registered with the builder before BuildAndStart.
  grpc::Service* service() { return &async_; }
  // Requests the first Carry call on every queue; after BuildAndStart.
  void Listen();

  SessionManager* mgr() const { return mgr_; }
  GrpcServerLoop* loop() const { return loop_; }
  peer::PeerDatagrams::AsyncService* async() { return &async_; }
  // One line per interval when a stream opens or ends.
  LogThrottle& openLog() { return openLog_; }
  LogThrottle& endLog() { return endLog_; }

 private:
  SessionManager* mgr_;
  GrpcServerLoop* loop_;
  peer::PeerDatagrams::AsyncService async_;
  LogThrottle openLog_{std::chrono::seconds(10)};
  LogThrottle endLog_{std::chrono::seconds(10)};
};

}  // namespace quovel::proxy
