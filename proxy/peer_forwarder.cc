/*
 * Turns a session's port into ready gRPC stubs for the instance that owns it. Owner asks Find,
 * which reads the route table and, for a kPeer route, takes the entry for that address from
 * peerAt; Owner then counts and optionally logs the outcome. Credentials is static, so it can run
 * before a forwarder exists, whose constructor takes such credentials for all its channels.
 */
#include "proxy/peer_forwarder.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/log.h"
#include "proxy/read_file.h"

namespace quovel::proxy {

Err PeerForwarder::Credentials(const std::string& cert, const std::string& key,
                               const std::string& ca,
                               std::shared_ptr<grpc::ChannelCredentials>* out) {
  // The certificate alone selects the mode: when it is empty, neither `key` nor `ca` is read.
  if (cert.empty()) {
    *out = grpc::InsecureChannelCredentials();
    return {};
  }
  grpc::SslCredentialsOptions so;
  // *out is assigned after all three reads have succeeded, so a failed read leaves it untouched.
  if (Err e = ReadFile(ca, &so.pem_root_certs)) return Err::New("--peer-tls-ca: " + e.Text());
  if (Err e = ReadFile(cert, &so.pem_cert_chain)) return Err::New("--peer-tls-cert: " + e.Text());
  if (Err e = ReadFile(key, &so.pem_private_key)) return Err::New("--peer-tls-key: " + e.Text());
  *out = grpc::SslCredentials(so);
  return {};
}

PeerRoutes::Route PeerForwarder::Find(int port, const Peer** peer) {
  *peer = nullptr;
  PeerRoutes::Route r = routes_->Find(port);
  // The route is a copy and the routes' lock is already released, so that lock and mu_ are never
  // held together.
  if (r.kind == PeerRoutes::Route::Kind::kPeer) *peer = peerAt(r.peer);
  return r;
}

const PeerForwarder::Peer* PeerForwarder::Owner(int port, Call call, const std::string& from,
                                                bool debug, std::string* unavailable) {
  // Cleared first because a null result has two meanings, told apart by whether this string is
  // empty.
  unavailable->clear();
  const Peer* peer = nullptr;
  PeerRoutes::Route r = Find(port, &peer);
  if (r.kind == PeerRoutes::Route::Kind::kNone) return nullptr;
  // A record without a peer is kWait: the text is for the caller's answer, and the call counts as
  // unavailable.
  if (!peer) {
    *unavailable = r.Unreachable();
    switch (call) {
      case Call::kStream: counters_->peerStreamsUnavailable++; break;
      case Call::kClose: counters_->peerClosesUnavailable++; break;
      case Call::kAttach: counters_->peerAttachesUnavailable++; break;
    }
    return nullptr;
  }
  const char* what = "";
  // Counted when the owner is chosen, before the call starts, so calls that later fail there are
  // included.
  switch (call) {
    case Call::kStream:
      counters_->peerStreamsCarried++;
      what = "stream";
      break;
    case Call::kClose:
      counters_->peerClosesCarried++;
      what = "CloseSession";
      break;
    case Call::kAttach:
      counters_->peerAttachesCarried++;
      what = "Mosh client stream";
      break;
  }
  if (debug) {
    log::Print(std::string(what) + " from " + from + " carried to instance " + r.owner + " at " +
               peer->address);
  }
  return peer;
}

const PeerForwarder::Peer* PeerForwarder::peerAt(const std::string& address) {
  absl::MutexLock l(&mu_);
  // A new address gets a null entry that is filled below under the same lock, so two threads
  // cannot both create its channel. Creating a channel does not wait for a connection.
  std::unique_ptr<Peer>& p = peers_[address];
  if (!p) {
    grpc::ChannelArguments args;
    // An owner that restarts is reached again within a few seconds, not
    // after gRPC's default backoff of up to two minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    // After 10 s without traffic a ping is sent, and 10 s without an answer closes the connection,
    // so a vanished owner is noticed in about 20 s, even with no call open.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    p = std::make_unique<Peer>();
    p->address = address;
    p->channel = grpc::CreateCustomChannel(address, creds_, args);
    p->quovel = proto::Quovel::NewStub(p->channel);
    p->client = client::MoshClient::NewStub(p->channel);
    p->datagrams = peer::PeerDatagrams::NewStub(p->channel);
  }
  // Usable after the lock is gone: entries are never erased or replaced.
  return p.get();
}

}  // namespace quovel::proxy
