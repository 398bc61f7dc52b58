// The per-session public UDP ports facing the Mosh client. One thread
// waits on all of them with epoll and hands each datagram to a callback;
// the same thread runs a periodic tick (idle expiry, statistics).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/udp_conn.h"
#include "proxy/session_table.h"

namespace quovel::proxy {

class PublicPorts {
 public:
  using OnDatagram =
      std::function<void(Session& s, const uint8_t* data, size_t n, const net::UDPAddr& from)>;
  using OnTick = std::function<void()>;

  PublicPorts() = default;
  ~PublicPorts();
  PublicPorts(const PublicPorts&) = delete;
  PublicPorts& operator=(const PublicPorts&) = delete;

  // Opens a non-blocking UDP socket on `bind` with a port the system picks.
  static Err Open(const net::UDPAddr& bind, std::shared_ptr<net::UDPConn>* out);
  // The same on exactly `port` (a session restored from the state directory
  // gets its own port back, whatever the rule for new ones).
  static Err OpenAt(const net::UDPAddr& bind, int port, std::shared_ptr<net::UDPConn>* out);

  // Starts the thread. `onDatagram` runs for every datagram on a public
  // port, `onTick` about every `tick`; both on that thread only.
  Err Start(OnDatagram onDatagram, OnTick onTick, std::chrono::milliseconds tick);
  // Starts watching the session's public port.
  Err Add(const std::shared_ptr<Session>& s);
  // Stops watching it; call before closing its socket.
  void Remove(const Session& s);
  // Stops the thread (idempotent).
  void Stop();

 private:
  void run();

  UniqueFd epfd_;
  UniqueFd wakefd_;
  std::thread thread_;
  OnDatagram onDatagram_;
  OnTick onTick_;
  std::chrono::milliseconds tick_{1000};
  absl::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> watched_ ABSL_GUARDED_BY(mu_);
  std::vector<uint8_t> buf_;  // one receive buffer, reused for every datagram
};

}  // namespace quovel::proxy
