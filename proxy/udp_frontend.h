// The envelope socket: quovel's datagram transport. One thread reads
// envelopes, opens, drives and closes sessions with them; any thread may
// send envelopes through Send. Replies leave from the address quovel sent
// to, also on a socket bound to a wildcard address.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/udp_conn.h"
#include "proto/quovel.pb.h"
#include "proxy/log_throttle.h"
#include "proxy/lost_sessions.h"
#include "proxy/session_manager.h"

namespace quovel::proxy {

class PeerEnvelopeCarrier;

class UDPFrontend {
 public:
  explicit UDPFrontend(SessionManager* mgr);
  ~UDPFrontend();
  UDPFrontend(const UDPFrontend&) = delete;
  UDPFrontend& operator=(const UDPFrontend&) = delete;

  // Binds the envelope socket to "host:port" (port 0: the system picks).
  Err Listen(const std::string& hostport);
  const net::UDPAddr& LocalAddr() const { return laddr_; }
  // The envelope socket's receive buffer in bytes, as the kernel granted it.
  int ReceiveBuffer() const { return rcvbuf_; }
  // With etcd, before Start: envelopes for sessions another instance owns
  // are handed to `c` (which outlives the reading thread) instead of being
  // answered as unknown.
  void SetCarrier(PeerEnvelopeCarrier* c) { carrier_ = c; }
  // Starts reading; with `managerSends`, the manager's envelopes go out
  // through this socket (else whoever calls Start says where they go).
  void Start(bool managerSends = true);
  // Stops the reading thread; Send keeps working until destruction.
  void Stop();
  // Stops reading and gives up the address (the socket is replaced by an
  // unbound one, so that Send on another thread never meets a closed
  // descriptor): another process may bind it.
  void Release();

  // Envelopes to send from another local address than this socket's may
  // leave through another socket: while *active is above zero, Send first
  // offers each one to `route`, which sends it and returns true, or returns
  // false (then it leaves here). Set before Start; `active` must outlive
  // this frontend. Costs one load per envelope while nothing is routed.
  using Route = std::function<bool(const net::UDPAddr& to, const net::UDPAddr& local,
                                   const uint8_t* data, size_t n)>;
  void SetRoute(Route route, const std::atomic<size_t>* active) {
    route_ = std::move(route);
    routeActive_ = active;
  }

  // Sends one envelope to `to`, from `local` when that is a valid address.
  void Send(const net::UDPAddr& to, const net::UDPAddr& local, const uint8_t* data,
            size_t n);

  // What the reading thread does with one envelope of n bytes (at most
  // kMaxIncoming) from `from`, received on `local`. Reading-thread only;
  // public for the fuzz target.
  void handle(const uint8_t* data, size_t n, const net::UDPAddr& from,
              const net::UDPAddr& local);

 private:
  void run();
  void reply(const std::string& env, const net::UDPAddr& to, const net::UDPAddr& local);
  // A data or keepalive envelope whose token names no session.
  void unknownToken(const net::UDPAddr& from, const net::UDPAddr& local);

  SessionManager* mgr_;
  PeerEnvelopeCarrier* carrier_ = nullptr;  // set before Start
  UniqueFd fd_;
  net::UDPAddr laddr_;
  int rcvbuf_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Envelopes read per system call.
  static constexpr size_t kReadBatch = 16;
  // Reader thread only: reused for every batch of envelopes.
  std::vector<uint8_t> buf_;
  proto::Request req_;
  proto::ProxyDataRequest data_;
  LostSessions lost_;
  LogThrottle lostLog_{std::chrono::seconds(10)};
  Route route_;                                     // set before Start
  const std::atomic<size_t>* routeActive_ = nullptr;  // ... likewise
};

}  // namespace quovel::proxy
