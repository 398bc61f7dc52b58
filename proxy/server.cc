#include "proxy/server.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>


#include "base/log.h"
#include "base/text.h"
#include "proxy/metrics.h"
#include "proxy/peer_forwarder.h"
#include "proxy/process_stats.h"
#include "proxy/read_file.h"
#include "proxy/sqlite_session_store.h"
#include "proxy/transport.h"

namespace quovel::proxy {
namespace {

// "host" or "[v6]" or "v6" → resolved socket address with port 0.
Err resolveHost(std::string host, net::UDPAddr* out) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string hp = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
  return net::ResolveUDPAddr(hp, out);
}

bool isWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

std::string hostOf(const std::string& hostport) {
  std::string h, p;
  if (net::SplitHostPort(hostport, &h, &p)) return "";
  return h;
}

}  // namespace

Server::Server(Options opts) : opts_(std::move(opts)) {}

Server::~Server() { Stop(); }

const net::UDPAddr& Server::UDPAddr() const {
  static const net::UDPAddr none;
  return udp_ ? udp_->LocalAddr() : none;
}

const net::UDPAddr& Server::MetricsAddr() const {
  static const net::UDPAddr none;
  return metrics_ ? metrics_->LocalAddr() : none;
}

std::string Server::renderMetrics() const {
  OpenNow open;
  open.udpSessions = mgr_->SessionCountVia(Transport::kUDP);
  open.grpcSessions = mgr_->SessionCountVia(Transport::kGRPC);
  open.grpcStreams = counters_.grpcStreamsOpen.load(std::memory_order_relaxed);
  open.clientStreams = counters_.clientStreamsOpen.load(std::memory_order_relaxed);
  open.notDurable = mgr_->NotDurable();
  if (etcd_) {
    EtcdStatus st = etcd_->Status();
    open.etcd = true;
    open.etcdReachable = st.reachable;
    open.etcdLeaseSureSeconds = st.sureSeconds;
    open.etcdPending = st.pending;
    open.etcdVouched = st.vouched;
    open.etcdVouchersGiven = st.vouchersGiven;
  }
  ProcessStats ps;
  bool haveProcess = !ReadProcessStats(&ps);
  return RenderMetrics(counters_, open, haveProcess ? &ps : nullptr);
}

Err Server::resolvePublic(ManagerConfig* cfg) {
  std::string host = opts_.publicHost;
  if (host.empty()) {
    host = hostOf(!opts_.listen.empty() ? opts_.listen : opts_.grpcListen);
    if (isWildcard(host) && !opts_.listen.empty() && !opts_.grpcListen.empty()) {
      host = hostOf(opts_.grpcListen);
    }
    if (isWildcard(host)) {
      return Err::New("--public-host is needed when listening on a wildcard address");
    }
  }
  net::UDPAddr pub;
  if (Err e = resolveHost(host, &pub)) {
    return Err::New("cannot resolve public host \"" + host + "\": " + e.Text());
  }
  // mosh-client takes only a numeric address.
  publicHost_ = pub.Host();
  cfg->publicHost = publicHost_;

  if (!opts_.publicBind.empty()) {
    std::string b = opts_.publicBind, h, p;
    if (!net::SplitHostPort(b, &h, &p) && b.front() != ':' && !h.empty()) b = h;
    if (Err e = resolveHost(b, &cfg->publicBind)) {
      return Err::New("cannot resolve --public-bind \"" + opts_.publicBind + "\": " + e.Text());
    }
    std::shared_ptr<net::UDPConn> probe;
    if (Err e = PublicPorts::Open(cfg->publicBind, 0, &probe)) {
      return Err::New("cannot bind public ports on " + cfg->publicBind.Host() + ": " + e.Text());
    }
    probe->Close().Ignore();  // the probe only had to bind
    return {};
  }
  // Bind to the public address when it is one of ours; behind NAT it is
  // not, and the wildcard address serves.
  std::shared_ptr<net::UDPConn> probe;
  if (!PublicPorts::Open(pub, 0, &probe)) {
    probe->Close().Ignore();  // the probe only had to bind
    cfg->publicBind = pub;
    return {};
  }
  return resolveHost(pub.ss.ss_family == AF_INET6 ? "::" : "0.0.0.0", &cfg->publicBind);
}

Err Server::Start() {
  ManagerConfig cfg;
  // The state directory first: a second proxy on it stops here, before it
  // touches any address.
  if (!opts_.stateDir.empty()) {
    if (Err e = StateDir::Open(opts_.stateDir, &stateDir_)) return e;
    std::unique_ptr<SqliteSessionStore> db;
    if (Err e = SqliteSessionStore::Open(stateDir_.File(StateStore::kFileName), &db)) return e;
    store_ = std::move(db);
    cfg.store = store_.get();
  }
  cfg.servesUDP = !opts_.listen.empty();
  cfg.servesGRPC = !opts_.grpcListen.empty();
  if (Err e = resolvePublic(&cfg)) return e;
  // With etcd, the public address is the slot this instance claims: once
  // it is known, and before anything is bound on it.
  if (!opts_.etcd.empty()) {
    if (Err e = openEtcd(cfg)) return e;
    cfg.store = store_.get();
    cfg.fence = etcd_->Fence();
    cfg.onTick = [this] { bindSlotEnvelopes(); };
  }
  cfg.portLow = opts_.publicPortLow;
  cfg.portHigh = opts_.publicPortHigh;
  cfg.idleTimeout = opts_.idleTimeout;
  cfg.maxSessions = opts_.maxSessions;
  cfg.maxSessionsPerSource = opts_.maxSessionsPerSource;
  cfg.sessionRate = opts_.sessionRate;
  cfg.sessionBurst = opts_.sessionBurst;
  cfg.statsInterval = opts_.statsInterval;
  cfg.debug = opts_.debug;
  cfg.allow = opts_.allow;
  cfg.lostSessionWindow = opts_.lostSessionWindow;
  // The grace period counts from when the proxy starts listening.
  cfg.graceEnd = std::chrono::steady_clock::now() + opts_.grace;
  mgr_ = std::make_unique<SessionManager>(cfg, &counters_);

  if (Err e = mgr_->Start()) return e;
  // Before anything is served or bound, so that the kept sessions get
  // their ports back before any other socket of ours could take one.
  mgr_->Restore();
  if (!opts_.listen.empty()) {
    udp_ = std::make_unique<UDPFrontend>(mgr_.get());
    if (Err e = udp_->Listen(opts_.listen)) return e;
  }
  if (!opts_.metricsListen.empty()) {
    metrics_ = std::make_unique<MetricsHTTP>([this] { return renderMetrics(); });
    if (Err e = metrics_->Start(opts_.metricsListen)) return e;
  }
  if (udp_ && etcd_) {
    // Envelopes of sessions on claimed addresses leave from those
    // addresses' sockets; every other one takes the same path as without
    // etcd.
    udp_->SetRoute([this](const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* d,
                          size_t n) { return sendFromSlot(to, local, d, n); },
                   &slotEnvelopeCount_);
  }
  // With etcd, calls and envelopes for other instances' sessions are
  // carried to them, and this instance serves theirs on its peer listener.
  if (etcd_) {
    if (Err e = startPeerLink()) {
      Stop();
      return e;
    }
  }
  if (udp_) {
    if (etcd_) udp_->SetCarrier(carry_.get());
    udp_->Start(true);
  }
  if (!opts_.grpcListen.empty()) {
    if (Err e = startGRPC(opts_.grpcListen, opts_.tlsClientCA, "--tls-client-ca", true, &grpc_,
                          &grpcPort_)) {
      Stop();
      return e;
    }
  }
  if (!opts_.clientListen.empty()) {
    if (Err e = startGRPC(opts_.clientListen, opts_.clientTlsCA, "--client-tls-ca", false,
                          &clientGrpc_, &clientGrpcPort_)) {
      Stop();
      return e;
    }
  }
  running_ = true;
  if (udp_) {
    log::Print("listening udp " + udp_->LocalAddr().String() + ", receive buffer " +
               std::to_string(udp_->ReceiveBuffer() / 1024) + " KiB");
  }
  if (grpc_) {
    std::string h = hostOf(opts_.grpcListen);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    log::Print(std::string("listening ") + (opts_.tlsCert.empty() ? "grpc " : "grpcs ") + h + ":" +
               std::to_string(grpcPort_));
  }
  if (clientGrpc_) {
    std::string h = hostOf(opts_.clientListen);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    log::Print(std::string("listening ") + (opts_.tlsCert.empty() ? "grpc " : "grpcs ") + h + ":" +
               std::to_string(clientGrpcPort_) + " for Mosh clients");
  }
  if (metrics_) log::Print("listening metrics " + metrics_->LocalAddr().String());
  if (!opts_.tlsClientCA.empty()) {
    log::Print("gRPC clients need a certificate signed by a CA in " + opts_.tlsClientCA);
  }
  if (!opts_.clientTlsCA.empty()) {
    log::Print("Mosh clients need a certificate signed by a CA in " + opts_.clientTlsCA);
  }
  if (!opts_.allow.empty()) log::Print("sessions allowed from " + opts_.allow.String());
  log::Print("public host " + publicHost_ + ", public ports " +
             std::to_string(cfg.portLow) + "-" + std::to_string(cfg.portHigh) + " on " +
             cfg.publicBind.Host());
  if (opts_.grace.count() > 0) {
    log::Print("startup grace period " +
               FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.grace)));
  }
  if (etcd_) {
    EtcdSessionStore::SlotHooks hooks;
    hooks.claimed = [this](const std::string& slot, std::vector<StoredSession> rows) {
      slotClaimed(slot, std::move(rows));
    };
    hooks.dropped = [this](const std::vector<std::string>& slots) { slotsDropped(slots); };
    etcd_->StartClaiming(std::move(hooks));
  }
  return {};
}

void Server::slotClaimed(const std::string& slot, std::vector<StoredSession> rows) {
  // quovel sends its envelopes to the slot's address, with the envelope
  // port every instance of the fleet uses, and opens its gRPC streams
  // there with the gRPC port; sockets on a wildcard address receive them
  // already. The envelope socket is bound first, so that each session
  // relays as soon as its own port is bound (an envelope of a session not
  // taken over yet is dropped, as any unknown token's is for minutes); the
  // gRPC listener only once every session is known, since a stream for an
  // unknown session ends it.
  const std::string hp = slot.find(':') != std::string::npos ? "[" + slot + "]" : slot;
  bool madeUdp = false;
  if (udp_ && udp_->LocalAddr().Host() == publicHost_) {
    auto e = std::make_unique<SlotEnvelope>();
    e->slot = slot;
    if (Err err = net::ResolveUDPAddr(hp + ":" + std::to_string(udp_->LocalAddr().Port()),
                                      &e->addr)) {
      log::Print("etcd: no envelope socket for public address " + slot + ": " + err.Text());
    } else {
      madeUdp = true;
      absl::MutexLock l(&slotsMu_);
      slotEnvelopes_.push_back(std::move(e));
    }
  }
  if (madeUdp) bindSlotEnvelopes();
  mgr_->Adopt(slot, rows);
  if (!grpcOnPublicHost()) return;
  {
    absl::MutexLock l(&slotsMu_);
    SlotEnvelope* e = nullptr;
    for (auto& x : slotEnvelopes_) {
      if (x->slot == slot) e = x.get();  // the last one is this claim's
    }
    if (madeUdp) {
      // A drop that came meanwhile released it: nothing more to bind.
      if (!e || e->released) return;
    } else {
      slotEnvelopes_.push_back(std::make_unique<SlotEnvelope>());
      e = slotEnvelopes_.back().get();
      e->slot = slot;
    }
    e->grpcListen = hp + ":" + std::to_string(grpcPort_);
  }
  bindSlotEnvelopes();
}

bool Server::grpcOnPublicHost() const {
  if (!grpc_) return false;
  net::UDPAddr a;
  return !resolveHost(hostOf(opts_.grpcListen), &a) && a.Host() == publicHost_;
}

namespace {

// Whether a TCP port is free at `hostPort`: gRPC's own failed bind would
// log a few lines on every try.
Err tcpPortFree(const std::string& hostPort) {
  net::UDPAddr a;
  if (Err e = net::ResolveUDPAddr(hostPort, &a)) return e;
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err::Sys(errno, "socket");
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Err e;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    e = Err::Sys(errno, "bind " + hostPort);
  }
  ::close(fd);
  return e;
}

}  // namespace

void Server::bindSlotEnvelopes() {
  absl::MutexLock l(&slotsMu_);
  if (slotsStopped_) return;
  for (auto& e : slotEnvelopes_) {
    if (e->released) continue;
    if (e->addr.valid() && !e->socket) {
      auto f = std::make_unique<UDPFrontend>(mgr_.get());
      if (Err err = f->Listen(e->addr.String())) {
        if (!e->told) {
          e->told = true;
          log::Print("etcd: envelope socket " + e->addr.String() + " of public address " +
                     e->slot + " cannot be bound yet (" + err.Text() +
                     "); trying again every tick");
        }
      } else {
        f->SetCarrier(carry_.get());
        f->Start(false);
        e->socket = std::move(f);
        slotEnvelopeCount_.fetch_add(1, std::memory_order_release);
        log::Print("etcd: listening udp " + e->addr.String() + " for public address " + e->slot);
      }
    }
    if (!e->grpcListen.empty() && !e->grpc) {
      Err err = tcpPortFree(e->grpcListen);
      std::unique_ptr<GrpcFrontend> f;
      if (!err) {
        f = std::make_unique<GrpcFrontend>(mgr_.get());
        GrpcFrontend::Config c;
        c.listen = e->grpcListen;
        c.creds = grpcCreds_;
        c.forward = forward_.get();  // as the own listener does
        c.exclusivePort = true;
        err = f->Start(c);
      }
      if (err) {
        if (!e->grpcTold) {
          e->grpcTold = true;
          log::Print("etcd: gRPC listener " + e->grpcListen + " of public address " + e->slot +
                     " cannot be bound yet (" + err.Text() + "); trying again every tick");
        }
      } else {
        e->grpc = std::move(f);
        log::Print(std::string("etcd: listening ") + (opts_.tlsCert.empty() ? "grpc " : "grpcs ") +
                   e->grpcListen + " for public address " + e->slot);
      }
    }
  }
}

void Server::slotsDropped(const std::vector<std::string>& slots) {
  for (const std::string& slot : slots) {
    mgr_->DropSlot(slot);
    if (slot == publicHost_ && udp_ && udp_->LocalAddr().Host() == publicHost_) {
      // The instance that holds the address now receives its envelopes.
      udp_->Release();
      log::Print("etcd: stopped listening on " + udp_->LocalAddr().String());
    }
    if (slot == publicHost_ && grpcOnPublicHost()) {
      // ... and its gRPC streams.
      grpc_->Stop(std::chrono::seconds(1));
      log::Print("etcd: stopped listening for gRPC on port " + std::to_string(grpcPort_) +
                 " of " + publicHost_);
    }
    std::vector<std::unique_ptr<GrpcFrontend>> stop;
    {
      absl::MutexLock l(&slotsMu_);
      for (auto& e : slotEnvelopes_) {
        if (e->slot != slot || e->released) continue;
        e->released = true;
        if (e->socket) e->socket->Release();
        if (e->grpc) stop.push_back(std::move(e->grpc));
      }
    }
    // Outside the lock: the port thread takes it every tick. The slot's
    // streams have ended already.
    for (auto& g : stop) {
      g->Stop(std::chrono::seconds(1));
      log::Print("etcd: stopped listening for gRPC on public address " + slot);
    }
  }
}

bool Server::sendFromSlot(const net::UDPAddr& to, const net::UDPAddr& local,
                          const uint8_t* data, size_t n) {
  if (!local.valid()) return false;
  const std::string host = local.Host();
  if (host == publicHost_) return false;
  absl::ReaderMutexLock l(&slotsMu_);
  for (auto& e : slotEnvelopes_) {
    if (e->socket && !e->released && e->slot == host) {
      e->socket->Send(to, local, data, n);
      return true;
    }
  }
  return false;
}

Err Server::openEtcd(const ManagerConfig& cfg) {
  EtcdStoreOptions eo;
  eo.client.endpoints = opts_.etcd;
  eo.client.caFile = opts_.etcdCA;
  eo.client.certFile = opts_.etcdCert;
  eo.client.keyFile = opts_.etcdKey;
  eo.prefix = opts_.etcdPrefix;
  eo.bind = cfg.publicBind;
  eo.member.slot = publicHost_;
  eo.member.peer = opts_.peerListen;
  eo.revokeRemote = opts_.peerRevokeRemote;
  eo.member.version = opts_.programVersion;
  eo.member.ttl = opts_.etcdLeaseTtl;
  eo.member.id = opts_.instanceId;
  if (eo.member.id.empty()) {
    eo.member.id = GeneratedInstanceId();
    log::Print("instance id " + eo.member.id + " (generated; --instance-id sets one)");
  }
  std::unique_ptr<EtcdSessionStore> es;
  if (Err e = EtcdSessionStore::Open(std::move(eo), &es)) return e;
  etcd_ = es.get();
  store_ = std::move(es);
  return {};
}

namespace {

// The gRPC listeners' credentials: TLS with the certificate `cert` and
// the key `key` (options `tls` + "cert"/"key" in errors; client
// certificates signed by a CA in `clientCA` required when it is set, named
// `caOption` in errors), else none.
Err serverCredentials(const std::string& tls, const std::string& cert, const std::string& key,
                      const std::string& clientCA, const char* caOption,
                      std::shared_ptr<grpc::ServerCredentials>* out) {
  if (cert.empty()) {
    *out = grpc::InsecureServerCredentials();
    return {};
  }
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (Err e = ReadFile(key, &pair.private_key)) return Err::New(tls + "key: " + e.Text());
  if (Err e = ReadFile(cert, &pair.cert_chain)) return Err::New(tls + "cert: " + e.Text());
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back(std::move(pair));
  if (!clientCA.empty()) {
    if (Err e = ReadFile(clientCA, &so.pem_root_certs)) {
      return Err::New(std::string(caOption) + ": " + e.Text());
    }
    if (so.pem_root_certs.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Err::New(std::string(caOption) + ": no PEM certificate in " + clientCA);
    }
    // The handshake fails without a client certificate that one of these
    // CAs signed: such a client never reaches the service.
    so.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  *out = grpc::SslServerCredentials(so);
  return {};
}

}  // namespace

Err Server::startGRPC(const std::string& listen, const std::string& clientCA,
                      const char* caOption, bool quovel, std::unique_ptr<GrpcFrontend>* out,
                      int* port) {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (Err e = serverCredentials("--tls-", opts_.tlsCert, opts_.tlsKey, clientCA, caOption,
                                &creds)) {
    return e;
  }
  auto f = std::make_unique<GrpcFrontend>(mgr_.get());
  GrpcFrontend::Config c;
  c.listen = listen;
  c.creds = creds;
  c.quovel = quovel;
  c.forward = forward_.get();
  if (Err e = f->Start(c)) return e;
  *port = f->Port();
  if (quovel) grpcCreds_ = creds;
  *out = std::move(f);
  return {};
}

Err Server::startPeerLink() {
  std::shared_ptr<grpc::ChannelCredentials> client;
  if (Err e = PeerForwarder::Credentials(opts_.peerTlsCert, opts_.peerTlsKey, opts_.peerTlsCA,
                                         &client)) {
    return e;
  }
  forward_ =
      std::make_unique<PeerForwarder>(&etcd_->routes(), std::move(client), &counters_);
  if (udp_) {
    carry_ = std::make_unique<PeerEnvelopeCarrier>(
        forward_.get(), &counters_,
        [this](const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* d, size_t n) {
          udp_->Send(to, local, d, n);
        },
        opts_.debug);
  }
  // While etcd does not renew the lease, the other members are asked to
  // vouch for this instance over the peer link.
  vouchers_ = std::make_unique<PeerVouchers>(etcd_->mutableMembership(), &etcd_->routes(),
                                             forward_.get());
  vouchers_->Start();
  if (opts_.peerListen.empty()) return {};
  vouch_ = std::make_unique<PeerVouchService>(etcd_->mutableMembership(), &etcd_->routes());
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (Err e = serverCredentials("--peer-tls-", opts_.peerTlsCert, opts_.peerTlsKey,
                                opts_.peerTlsCA, "--peer-tls-ca", &creds)) {
    return e;
  }
  auto f = std::make_unique<GrpcFrontend>(mgr_.get());
  GrpcFrontend::Config c;
  c.listen = opts_.peerListen;
  c.creds = creds;
  c.peerLink = true;
  c.extra = vouch_.get();
  if (Err e = f->Start(c)) return e;
  peerGrpc_ = std::move(f);
  std::string h = hostOf(opts_.peerListen);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  log::Print(std::string("listening peer ") + (opts_.peerTlsCert.empty() ? "grpc " : "grpcs ") +
             h + ":" + std::to_string(peerGrpc_->Port()) +
             (opts_.peerTlsCert.empty() ? " (plaintext: keep it on a private network)"
                                        : ", instances need a certificate signed by a CA in " +
                                              opts_.peerTlsCA));
  return {};
}

void Server::Stop() {
  Stop(store_ && !opts_.drainOnExit ? StopMode::kKeep : StopMode::kDrain);
}

void Server::Stop(StopMode mode) {
  if (!mgr_) return;
  // A slot claimed or dropped from here on would bind ports and listeners
  // that the stop is tearing down, or stop the ones it is resetting.
  if (etcd_) etcd_->StopClaiming();
  if (vouchers_) vouchers_->Stop();
  if (grpc_) grpc_->SetServing(false);
  if (clientGrpc_) clientGrpc_->SetServing(false);
  if (peerGrpc_) peerGrpc_->SetServing(false);
  mgr_->BeginShutdown();
  SessionManager::KeptSessions kept;
  if (mode == StopMode::kKeep) {
    // No envelope is read from here on (a close envelope would still end
    // its session); streams end with UNAVAILABLE and quovel opens them
    // again, with its token, to the next run.
    if (udp_) udp_->Stop();
    mgr_->EndStreams("proxy restarting");
  } else {
    mgr_->Stop();
  }
  // Answers to session requests wait for their rows; they go out before
  // the gRPC server ends its calls.
  mgr_->FlushState();
  if (grpc_) {
    grpc_->Stop(std::chrono::seconds(2));
    grpc_.reset();
  }
  if (clientGrpc_) {
    clientGrpc_->Stop(std::chrono::seconds(2));
    clientGrpc_.reset();
  }
  if (udp_) udp_->Stop();
  {
    absl::MutexLock l(&slotsMu_);
    slotsStopped_ = true;  // none is bound from here on
    for (auto& e : slotEnvelopes_) {
      if (e->socket) e->socket->Stop();
      if (e->grpc) e->grpc->Stop(std::chrono::seconds(2));
    }
  }
  // No envelope socket reads any more: the streams to other instances end
  // (what they bring back is sent while the sockets are still there).
  carry_.reset();
  if (metrics_) metrics_->Stop();
  if (mode == StopMode::kKeep) kept = mgr_->StopKeeping();
  // The peer listener closes only now that the lease is revoked (the slot
  // marked restarting first, on a stop that keeps the sessions): the other
  // instances take a refused peer address for a process that is gone, and
  // would revoke the lease themselves.
  if (peerGrpc_) {
    peerGrpc_->Stop(std::chrono::seconds(2));
    peerGrpc_.reset();
  }
  if (running_) {
    if (store_ && mode == StopMode::kKeep) {
      if (kept.readErr) {
        log::Print("cannot read back " + store_->Where() + " (" + kept.readErr.Text() +
                   "): the sessions may not be kept");
      } else {
        std::string line = "kept " + Plural(kept.kept, "session") + " in " +
                           store_->Where() + " for the next start";
        if (kept.lost > 0) {
          line += "; " + Plural(kept.lost, "session") + " could not be written" +
                  (kept.failure.empty() ? "" : " (" + kept.failure + ")") + " and are lost";
        }
        if (kept.stale > 0) {
          line += "; " + std::to_string(kept.stale) +
                  " rows of ended sessions could not be deleted, the next start restores them";
        }
        log::Print(line);
      }
    }
    log::Print("stopped: " + counters_.Summary());
  }
  running_ = false;
  {
    absl::MutexLock l(&slotsMu_);
    slotEnvelopes_.clear();
    slotEnvelopeCount_.store(0);
  }
  udp_.reset();
  metrics_.reset();
  mgr_.reset();
  vouchers_.reset();
  vouch_.reset();
  forward_.reset();
  etcd_ = nullptr;
  store_.reset();
  stateDir_ = StateDir{};
}

}  // namespace quovel::proxy
