// The metrics endpoint: plain HTTP on one address, GET /metrics answers
// with the page a callback makes. libmicrohttpd serves it from one thread
// of its own that sleeps in poll while nobody scrapes, so an idle proxy
// pays nothing for it and a scrape never holds up the relay threads.
//
// Whoever can reach the port must not keep a scraper out: a connection
// its peer has closed is freed at once; one address holds a few
// connections at most, and all of them a bounded number; a connection
// that has waited a second for its request gives its place to a newcomer
// that would otherwise be turned away, and one that has not brought its
// request and taken its answer within a few seconds is cut off when the
// next one comes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "net/udp_addr.h"
#include "proxy/log_throttle.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace quovel::proxy {

class MetricsHTTP {
 public:
  using Clock = std::chrono::steady_clock;
  // Makes the page for one scrape, on the endpoint's thread.
  using Render = std::function<std::string()>;

  // Connections open at once, in all and from one address.
  static constexpr unsigned kMaxConnections = 128;
  static constexpr unsigned kMaxPerAddress = 8;
  // The time a connection has, from its opening or its previous answer, to
  // bring a request and take the answer; past it, the next newcomer has it
  // cut off.
  static constexpr std::chrono::seconds kExchangeLimit{5};
  // A connection that has waited this long for its request (the next one
  // on a kept-alive connection included) gives its place to a newcomer
  // that finds no free one.
  static constexpr std::chrono::seconds kWaitGrace{1};
  // A connection with no traffic at all is closed after this.
  static constexpr unsigned kIdleSeconds = 10;

  explicit MetricsHTTP(Render render);
  ~MetricsHTTP();
  MetricsHTTP(const MetricsHTTP&) = delete;
  MetricsHTTP& operator=(const MetricsHTTP&) = delete;

  // Binds "host:port" (port 0: the system picks one) and starts serving.
  Err Start(const std::string& hostport);
  // Stops serving and closes the socket (idempotent); a scrape under way
  // finishes first.
  void Stop();
  // The bound address (valid after Start).
  const net::UDPAddr& LocalAddr() const { return laddr_; }

  // What a request gets: GET or HEAD of /metrics the page; another path
  // 404; another method on /metrics 405 with "Allow: GET, HEAD".
  struct Answer {
    unsigned status = 200;
    const char* contentType = "";
    std::string body;
  };
  Answer Respond(std::string_view path, std::string_view method) const;

  // Called by the library, on its thread: its diagnostics; a connection
  // accepted (whether to keep it), set up, with its request in, answered
  // and gone.
  void Log(const std::string& text);
  bool Admit(const sockaddr* addr, socklen_t len);
  void Opened(MHD_Connection* conn);
  void RequestIn(MHD_Connection* conn);
  void Answered(MHD_Connection* conn);
  void Closed(MHD_Connection* conn);

 private:
  struct Conn {
    int fd = -1;
    std::string addr;          // the peer's address bytes (no port)
    bool waiting = true;       // for a request (none is being answered)
    Clock::time_point since;   // of the current exchange: opened or last answered
    bool cut = false;          // shut down to free its place; goes soon
  };
  // Shuts the connection down; the library sees the end at once and
  // closes it.
  static void cut(Conn* c);
  // The one that has waited longest for its request, longer than
  // kWaitGrace, from `addr` (any address when empty); null when none has.
  Conn* longestWaiting(Clock::time_point now, const std::string& addr);

  Render render_;
  MHD_Daemon* daemon_ = nullptr;
  net::UDPAddr laddr_;
  // The open connections; touched only on the library's thread (its
  // callbacks run nowhere else, also while it stops).
  std::unordered_map<MHD_Connection*, Conn> conns_;
  LogThrottle refusedLog_{std::chrono::seconds(10)};
  LogThrottle cutLog_{std::chrono::seconds(10)};
  LogThrottle libraryLog_{std::chrono::seconds(10)};
  absl::Mutex mu_;
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  std::string startErrors_ ABSL_GUARDED_BY(mu_);  // what the library said while starting
};

}  // namespace quovel::proxy
