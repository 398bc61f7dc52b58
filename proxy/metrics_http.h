// The metrics endpoint: plain HTTP on one address, GET /metrics answers
// with the page a callback makes. libmicrohttpd serves it from one thread
// of its own that sleeps in epoll while nobody scrapes, so an idle proxy
// pays nothing for it and a scrape never holds up the relay threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <absl/synchronization/mutex.h>

#include "base/error.h"
#include "net/udp_addr.h"
#include "proxy/log_throttle.h"

struct MHD_Daemon;

namespace quovel::proxy {

class MetricsHTTP {
 public:
  // Makes the page for one scrape, on the endpoint's thread.
  using Render = std::function<std::string()>;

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

  // Called by the library with its diagnostics: while starting they make
  // Start's error; later they are logged, one line every 10 s at most.
  void Log(const std::string& text);

 private:
  Render render_;
  MHD_Daemon* daemon_ = nullptr;
  net::UDPAddr laddr_;
  absl::Mutex mu_;
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  std::string startErrors_ ABSL_GUARDED_BY(mu_);  // what the library said while starting
  LogThrottle libraryLog_{std::chrono::seconds(10)};  // what it says afterwards
};

}  // namespace quovel::proxy
