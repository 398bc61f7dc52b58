// Shared pieces of the quovel-proxy tests: an in-process proxy, a raw
// envelope socket playing quovel, a UDP socket playing the Mosh client, and
// a log capture.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/udp_conn.h"
#include "proto/quovel.pb.h"
#include "proto/readers.h"
#include "proxy/server.h"

namespace proxytest {

using namespace std::chrono_literals;
using quovel::proto::Request;
using quovel::proto::Response;

// A lookup failure is recorded as a non-fatal test failure and a default-constructed address is
// returned, so callers carry on and may fail again further down.
inline quovel::net::UDPAddr Resolve(const std::string& hp) {
  quovel::net::UDPAddr a;
  quovel::Err e = quovel::net::ResolveUDPAddr(hp, &a);
  EXPECT_FALSE(e) << e.Text();
  return a;
}

// Every log line of the proxy, for checks on what it says (and does not).
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a bare `this` and may run on the proxy's own threads while the test reads, so
    // `mu_` guards `lines_` on both sides.
    quovel::log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Detaches the sink before the members it writes to are destroyed. Declaring the capture before
  // the Proxy makes it outlive the proxy, so lines logged while stopping still have a place to go.
  ~LogCapture() { quovel::log::SetSink(nullptr); }
  std::string All() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    // Nothing is put between lines here, so a searched text can match across the seam of two of
    // them.
    for (auto& l : lines_) s += l;
    return s;
  }
  bool Has(const std::string& part) { return All().find(part) != std::string::npos; }
  // Waits until a line contains `part`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Has(part)) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look catches a line logged during the final sleep, and gives a zero `limit` one
    // check.
    return Has(part);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline quovel::proxy::Options BaseOptions() {
  quovel::proxy::Options o;
  // Port 0 lets the kernel choose a free port, so proxies of parallel tests don't collide; the
  // real port has to be asked of the running server.
  o.listen = "127.0.0.1:0";
  o.sessionRate = 0;
  o.maxSessionsPerSource = 0;
  o.statsInterval = 0ms;
  return o;
}

// An in-process proxy, started on construction and stopped on destruction.
class Proxy {
 public:
  // A constructor cannot use ASSERT_*, which returns from the function, so a failed start is only
  // recorded here and tests must check ok() before going on.
  explicit Proxy(quovel::proxy::Options o) : server_(std::move(o)) {
    quovel::Err e = server_.Start();
    EXPECT_FALSE(e) << e.Text();
    ok_ = !e;
  }
  ~Proxy() { server_.Stop(); }
  bool ok() const { return ok_; }
  quovel::proxy::Server& server() { return server_; }
  std::string UDPTarget() { return server_.UDPAddr().String(); }
  std::string GRPCTarget() { return "127.0.0.1:" + std::to_string(server_.GRPCPort()); }
  quovel::proxy::Counters& counters() { return server_.counters(); }

 private:
  quovel::proxy::Server server_;
  bool ok_ = false;
};

// A connected datagram socket, as quovel's serverConn.
class QuovelSock {
 public:
  explicit QuovelSock(const std::string& target) {
    // If dialling fails `conn_` stays empty; sending then reports a failure and receiving returns
    // false, but conn() must not be called.
    quovel::Err e = quovel::net::UDPConn::Dial(Resolve(target), &conn_);
    EXPECT_FALSE(e) << e.Text();
  }
  ~QuovelSock() {
    if (conn_) conn_->Close();
  }
  // Takes bytes as they are, so tests can also send envelopes that no serializer would produce.
  void SendRaw(const std::string& bytes) {
    if (!conn_) {
      ADD_FAILURE() << "no socket";
      return;
    }
    quovel::Err e = conn_->Write(bytes.data(), bytes.size());
    EXPECT_FALSE(e) << e.Text();
  }
  void Send(const Request& r) { SendRaw(r.SerializeAsString()); }
  // One datagram within `limit`; false on timeout.
  bool RecvRaw(std::string* out, std::chrono::milliseconds limit = 5s) {
    if (!conn_) return false;
    conn_->SetReadTimeout(limit);
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so an oversize answer is seen
    // whole instead of cut.
    char buf[65536];
    size_t n = 0;
    // Any read error ends up here, not just a timeout, and `out` is left untouched.
    if (conn_->Read(buf, sizeof buf, &n)) return false;
    out->assign(buf, n);
    return true;
  }
  bool Recv(Response* r, std::chrono::milliseconds limit = 5s, std::string* raw = nullptr) {
    std::string b;
    if (!RecvRaw(&b, limit)) return false;
    if (raw) *raw = b;
    // A datagram that doesn't parse fails the test but still returns true: the result says only
    // that something arrived. `raw` is filled before parsing, so it holds the bytes either way.
    EXPECT_TRUE(quovel::proto::ParseResponse(b, r));
    return true;
  }
  quovel::net::UDPConn& conn() { return *conn_; }

 private:
  std::shared_ptr<quovel::net::UDPConn> conn_;
};

inline Request SessionRequest() {
  Request r;
  r.set_magic(4242);
  r.set_type(Request::NEW_SESSION);
  r.set_message("");
  return r;
}

inline Request DataRequest(const std::string& token, const std::string* payload) {
  Request r;
  r.set_magic(4242);
  r.set_type(Request::PROXY_DATA);
  // A null `payload` leaves the message field unset, while a pointer to an empty string wraps an
  // empty ProxyDataRequest; the pointer lets tests build both forms.
  if (payload) {
    quovel::proto::ProxyDataRequest d;
    d.set_message(*payload);
    r.set_message(d.SerializeAsString());
  }
  // An empty token leaves the field out altogether, which is how a request without a token is
  // made.
  if (!token.empty()) r.set_session_token(token);
  return r;
}

inline Request CloseRequest(const std::string& token) {
  Request r;
  r.set_magic(4242);
  r.set_type(Request::CLOSE_SESSION);
  r.set_session_token(token);
  return r;
}

// A UDP socket on the loopback address playing the Mosh client.
class MoshClient {
 public:
  MoshClient() {
    // Listening rather than dialling leaves the socket unconnected, so it takes datagrams from any
    // sender and a test can check which port an answer came from.
    quovel::Err e = quovel::net::UDPConn::Listen(Resolve("127.0.0.1:0"), &conn_);
    EXPECT_FALSE(e) << e.Text();
  }
  ~MoshClient() {
    if (conn_) conn_->Close();
  }
  void SendTo(int port, const std::string& bytes) {
    if (!conn_) {
      ADD_FAILURE() << "no socket";
      return;
    }
    quovel::Err e = conn_->WriteTo(bytes.data(), bytes.size(),
                                   Resolve("127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(e) << e.Text();
  }
  bool Recv(std::string* out, std::chrono::milliseconds limit = 5s,
            quovel::net::UDPAddr* from = nullptr) {
    if (!conn_) return false;
    conn_->SetReadTimeout(limit);
    char buf[65536];
    size_t n = 0;
    if (conn_->ReadFrom(buf, sizeof buf, &n, from)) return false;
    out->assign(buf, n);
    return true;
  }
  int Port() const { return conn_->LocalAddr().Port(); }

 private:
  std::shared_ptr<quovel::net::UDPConn> conn_;
};

// Whether a UDP port on 127.0.0.1 is taken (binding it fails).
inline bool PortInUse(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any bind failure counts as taken. SO_REUSEADDR is not set, so a socket already bound to this
  // port on loopback makes it fail. A successful probe holds the port itself until the close
  // below.
  bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return inUse;
}

// Waits until `pred` holds.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // `pred` runs about every 20 ms and once more after the deadline, so it should be cheap and
    // bear repeating.
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace proxytest
