// The sessions the proxy holds, shared by every front end (datagram
// envelopes and gRPC). A session owns its public UDP port; its token starts
// with that port, which is how an envelope or stream finds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "net/udp_conn.h"
#include "proxy/client_roaming.h"
#include "proxy/peer_via.h"
#include "proxy/token_hash.h"
#include "proxy/transport.h"

namespace quovel::proxy {

// The quovel side of a session while a gRPC stream carries it.
class QuovelLink {
 public:
  virtual ~QuovelLink() = default;
  // Queues one datagram from the Mosh client for quovel. Never blocks.
  virtual void Deliver(const uint8_t* data, size_t n) = 0;
  // Ends the stream with `code` (a grpc::StatusCode) and text.
  virtual void End(int code, const std::string& why) = 0;
};

// A stream attached to a session on behalf of its Mosh client (the
// MoshClient service): one more source of the client's datagrams beside the
// public port, and where the replies go while it is the client's current
// endpoint.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queues one datagram from mosh-server for the Mosh client. Never blocks.
  virtual void Deliver(const uint8_t* data, size_t n) = 0;
  // Ends the stream with `code` (a grpc::StatusCode) and text.
  virtual void End(int code, const std::string& why) = 0;
  // The link's name among the session's sources (ClientEndpoint::Link).
  virtual const ClientEndpoint& Endpoint() const = 0;
  // The client's address, for the log.
  virtual const std::string& Peer() const = 0;
  // When one of its datagrams was last passed on (Clock ticks; 0: never).
  std::atomic<int64_t> lastPassed{0};
};

struct Session {
  using Clock = std::chrono::steady_clock;

  uint64_t id = 0;
  int port = 0;            // the public port, also the non-secret name in logs
  // The token; empty for a session restored from the state directory,
  // which knows only tokenHash.
  std::string token;
  TokenHash tokenHash{};
  std::string source;      // the requesting host (for the per-source cap)
  // etcd: the claimed public address this session came with; empty for
  // the own one's.
  std::string slot;
  Transport via = Transport::kUDP;
  std::shared_ptr<net::UDPConn> sock;  // public port facing the Mosh client
  std::string answer;      // udp: the NEW_SESSION envelope, resent for a repeated request
                           // (empty for a restored session)
  // With a state directory: the lastActive value last written there. Port
  // thread only (and the stopping thread once that has ended).
  int64_t savedActive = 0;
  std::atomic<int64_t> lastActive{0};     // Clock ticks of the last traffic
  std::atomic<bool> quovelSpoke{false};   // an envelope or stream came with the token
  std::atomic<bool> closed{false};

  void Touch() { Touch(Clock::now()); }
  void Touch(Clock::time_point t) {
    lastActive.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point LastActive() const {
    return Clock::time_point(Clock::duration(lastActive.load(std::memory_order_relaxed)));
  }

  // Whether `presented` is this session's token, compared in constant
  // time. A restored session checks it against tokenHash once and from
  // then on against the token it has seen, as cheaply as any other.
  bool TokenIs(std::string_view presented);

  absl::Mutex mu;
  // Which source is the Mosh client, and where the replies go: the address
  // of its current endpoint (invalid until one is known, and while the
  // endpoint is an attached stream), or the attached stream that is.
  ClientRoaming roaming ABSL_GUARDED_BY(mu);
  net::UDPAddr client ABSL_GUARDED_BY(mu);
  std::shared_ptr<ClientLink> clientLink ABSL_GUARDED_BY(mu);
  // Every stream attached for the Mosh client, oldest first.
  std::vector<std::shared_ptr<ClientLink>> attached ABSL_GUARDED_BY(mu);
  net::UDPAddr quovelAddr ABSL_GUARDED_BY(mu);   // udp: where envelopes for quovel go
  net::UDPAddr quovelLocal ABSL_GUARDED_BY(mu);  // udp: the local address quovel sent to
  // udp, in a fleet: the instance through which quovel was last heard,
  // which sends the envelopes for quovel, and quovel's address and the
  // local one (one of that instance's) as it saw them; null while quovel
  // sends here directly, to quovelAddr from quovelLocal.
  std::shared_ptr<PeerVia> quovelVia ABSL_GUARDED_BY(mu);
  net::UDPAddr viaQuovelAddr ABSL_GUARDED_BY(mu);
  net::UDPAddr viaQuovelLocal ABSL_GUARDED_BY(mu);
  std::shared_ptr<QuovelLink> link ABSL_GUARDED_BY(mu);  // grpc: the current stream, if any

 private:
  // A restored session's token, once presented and matched; set once,
  // then read without the lock through verified.
  absl::Mutex verifyMu;
  std::unique_ptr<const std::string> verifiedToken ABSL_GUARDED_BY(verifyMu);
  std::atomic<const std::string*> verified{nullptr};
};

class SessionTable {
 public:
  void Insert(const std::shared_ptr<Session>& s);
  // Removes the session; returns false when it was no longer there.
  bool Remove(const Session& s);
  // The session whose token is exactly `token`, or null.
  std::shared_ptr<Session> FindByToken(std::string_view token) const;
  // The session on public port `port`, or null.
  std::shared_ptr<Session> FindByPort(int port) const;
  // A udp session opened for quovelAddr `from` that has not heard from
  // quovel since: the answer to its request was lost, and the request came
  // again.
  std::shared_ptr<Session> FindUnansweredUDP(const net::UDPAddr& from) const;
  size_t Size() const;
  // Sessions open now over `via`; reads no lock (metrics).
  size_t SizeVia(Transport via) const;
  size_t CountForSource(const std::string& source) const;
  std::vector<std::shared_ptr<Session>> Snapshot() const;

 private:
  mutable absl::Mutex mu_;
  std::unordered_map<int, std::shared_ptr<Session>> byPort_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::shared_ptr<Session>> byId_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> perSource_ ABSL_GUARDED_BY(mu_);
  // Sessions per transport, indexed by Transport; written under mu_.
  std::atomic<size_t> perVia_[2] = {0, 0};
  // udp sessions by the address their request came from, for
  // FindUnansweredUDP (every request would otherwise look at every
  // session), and that address by session id. An entry goes with its
  // session, or when a lookup finds that quovel has spoken.
  mutable std::unordered_map<std::string, std::weak_ptr<Session>> unanswered_ ABSL_GUARDED_BY(mu_);
  mutable std::unordered_map<uint64_t, std::string> unansweredKey_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quovel::proxy
