// The client side of the fleet's peer link (--peer-listen): for a call
// that reaches an instance that does not hold the session, where the
// session's owner is (peer_routes.h) and one channel to each owner's peer
// address, made once and reused, with the peer link's credentials (mutual
// TLS with --peer-tls-cert/--peer-tls-key/--peer-tls-ca, else plaintext).
// The calls themselves are carried by the services (grpc_service.cc,
// grpc_client_service.cc) on gRPC's callback API.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <map>
#include <memory>
#include <string>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "proto/client.grpc.pb.h"
#include "proto/quovel.grpc.pb.h"
#include "proxy/peer_routes.h"

namespace quovel::proxy {

class PeerForwarder {
 public:
  // The stubs of one owner's peer address.
  struct Peer {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<proto::Quovel::Stub> quovel;
    std::unique_ptr<client::MoshClient::Stub> client;
  };

  // The peer link's client credentials: mutual TLS when `cert` is set
  // (the same certificate and key the peer listener serves, servers
  // checked against `ca`), else plaintext.
  static Err Credentials(const std::string& cert, const std::string& key, const std::string& ca,
                         std::shared_ptr<grpc::ChannelCredentials>* out);

  // `routes` must outlive the forwarder.
  PeerForwarder(const PeerRoutes* routes, std::shared_ptr<grpc::ChannelCredentials> creds)
      : routes_(routes), creds_(std::move(creds)) {}

  // Where the session on public `port` lives; *peer is set (and stays
  // valid as long as the forwarder) when the route is kPeer.
  PeerRoutes::Route Find(int port, const Peer** peer);
  // The channel to a member's peer address (made once, reused).
  std::shared_ptr<grpc::Channel> ChannelTo(const std::string& address) {
    return peerAt(address)->channel;
  }

 private:
  const Peer* peerAt(const std::string& address);

  const PeerRoutes* const routes_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<Peer>> peers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
