// The client side of the fleet's peer link (--peer-listen): for a call
// that reaches an instance that does not hold the session, where the
// session's owner is (peer_routes.h) and one channel to each owner's peer
// address, made once and reused, with the peer link's credentials (mutual
// TLS with --peer-tls-cert/--peer-tls-key/--peer-tls-ca, else plaintext).
// The calls themselves are carried by the services (grpc_service.cc,
// grpc_client_service.cc) on gRPC's callback API, and envelopes of the
// datagram transport by peer_envelope_carrier.h.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "proto/client.grpc.pb.h"
#include "proto/peer_datagrams.grpc.pb.h"
#include "proto/quovel.grpc.pb.h"
#include "proxy/counters.h"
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
    std::unique_ptr<peer::PeerDatagrams::Stub> datagrams;
  };

  // The peer link's client credentials: mutual TLS when `cert` is set
  // (the same certificate and key the peer listener serves, servers
  // checked against `ca`), else plaintext.
  static Err Credentials(const std::string& cert, const std::string& key, const std::string& ca,
                         std::shared_ptr<grpc::ChannelCredentials>* out);

  // `routes` and `counters` must outlive the forwarder.
  PeerForwarder(const PeerRoutes* routes, std::shared_ptr<grpc::ChannelCredentials> creds,
                Counters* counters)
      : routes_(routes), creds_(std::move(creds)), counters_(counters) {}

  // The calls that may be carried to another instance, for the counters
  // and the log.
  enum class Call { kStream, kClose, kAttach };

  // Where a call for the session on public `port` goes, for a call that
  // found no session here: the owner to carry it to (counted, and logged
  // when `debug`, with `from` as the caller); null with *unavailable empty
  // when etcd has no record of the session elsewhere (the call is answered
  // here); null with the reason in *unavailable when the session has an
  // owner that cannot be reached now (answer UNAVAILABLE with it).
  const Peer* Owner(int port, Call call, const std::string& from, bool debug,
                    std::string* unavailable);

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
  Counters* const counters_;
  absl::Mutex mu_;
  std::map<std::string, std::unique_ptr<Peer>> peers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
