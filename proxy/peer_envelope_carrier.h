// The datagram transport behind a UDP load balancer: an instance of a fleet
// that receives an envelope whose session another instance owns carries it
// there over the peer link, and sends that owner's envelopes for quovel
// from its own socket, since quovel takes replies only from the address it
// sent to (the owner's side: grpc_peer_datagrams.h).
//
// One Carry stream per owner, opened with the first envelope for it, on
// gRPC's callback API (no thread of its own). The envelope socket's thread
// never waits on gRPC: it queues the envelope (bounded; beyond the bound,
// and while no stream to the owner can be opened, envelopes are dropped
// and counted) and goes on; the envelopes are written one at a time.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/udp_addr.h"
#include "proxy/counters.h"
#include "proxy/log_throttle.h"
#include "proxy/peer_forwarder.h"

namespace quovel::proxy {

class PeerEnvelopeCarrier {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one envelope to quovel at `to` from this instance's `local`.
  using Sender = std::function<void(const net::UDPAddr& to, const net::UDPAddr& local,
                                    const uint8_t* data, size_t n)>;
  // Envelopes that wait for one owner's stream at most.
  static constexpr size_t kMaxQueued = 1024;
  // After a stream to an owner has ended, this long passes before another
  // is opened (its envelopes are dropped meanwhile): an owner that is gone
  // costs no new call per envelope.
  static constexpr std::chrono::milliseconds kReopenAfter{500};

  // `forward` (the owners' routes and channels) and `counters` outlive the
  // carrier; `send` is called on gRPC's threads until the destructor
  // returns.
  PeerEnvelopeCarrier(PeerForwarder* forward, Counters* counters, Sender send, bool debug);
  // Ends every stream and waits for them to end.
  ~PeerEnvelopeCarrier();
  PeerEnvelopeCarrier(const PeerEnvelopeCarrier&) = delete;
  PeerEnvelopeCarrier& operator=(const PeerEnvelopeCarrier&) = delete;

  // An envelope of n bytes from quovel at `from`, received at `local`,
  // whose `token` names no session here. True when it is another
  // instance's session's: carried to its owner, or dropped while the owner
  // cannot be reached (the session is moving); false when etcd knows no
  // session of another instance on the token's port. Never blocks.
  bool Take(std::string_view token, const uint8_t* data, size_t n, const net::UDPAddr& from,
            const net::UDPAddr& local);

  // Carry streams open now (for tests and the log).
  size_t Streams() const;

 private:
  class Stream;
  friend class Stream;
  // A stream has ended (its OnDone).
  void ended(Stream* s, const std::string& address, const std::string& owner, const std::string& why);

  PeerForwarder* const forward_;
  Counters* const counters_;
  const Sender send_;
  const bool debug_;
  LogThrottle openLog_{std::chrono::seconds(10)};
  LogThrottle endLog_{std::chrono::seconds(10)};
  mutable absl::Mutex mu_;
  // By the owner's peer address.
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, Clock::time_point> reopenAt_ ABSL_GUARDED_BY(mu_);
  size_t live_ ABSL_GUARDED_BY(mu_) = 0;  // streams whose OnDone has not run
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace quovel::proxy
