#include "proxy/metrics_http.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "proxy/metrics.h"

namespace quovel::proxy {
namespace {

void onLibraryLog(void* cls, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<MetricsHTTP*>(cls)->Log(text);
}

MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t len) {
  return static_cast<MetricsHTTP*>(cls)->Admit(addr, len) ? MHD_YES : MHD_NO;
}

void onConnection(void* cls, MHD_Connection* conn, void** /*socketContext*/,
                  MHD_ConnectionNotificationCode what) {
  auto* self = static_cast<MetricsHTTP*>(cls);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    self->Opened(conn);
  } else {
    self->Closed(conn);
  }
}

void onCompleted(void* cls, MHD_Connection* conn, void** /*reqCls*/,
                 MHD_RequestTerminationCode /*why*/) {
  static_cast<MetricsHTTP*>(cls)->Answered(conn);
}

// The address without the port, as bytes: what one peer's connections share.
std::string addrKey(const sockaddr* a) {
  if (a && a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a && a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return "";
}

std::string addrText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a && a->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  } else if (a && a->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// " (N more since the last line)" when N > 0.
std::string heldBack(uint64_t held, const char* what) {
  return held ? " (" + std::to_string(held) + " more " + what + " since the last line)" : "";
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* uploadSize, void** reqCls) {
  // The library calls once when the headers are in, then again for the
  // body (a request body is ignored) and once at its end: answering then
  // keeps the connection open for the scraper's next request.
  static int seen;
  auto* self = static_cast<MetricsHTTP*>(cls);
  if (*reqCls == nullptr) {
    *reqCls = &seen;
    self->RequestIn(conn);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  MetricsHTTP::Answer a = self->Respond(url, method);
  MHD_Response* resp =
      MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.contentType);
  if (a.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  MHD_Result r = MHD_queue_response(conn, a.status, resp);
  MHD_destroy_response(resp);
  return r;
}

}  // namespace

MetricsHTTP::MetricsHTTP(Render render) : render_(std::move(render)) {}

MetricsHTTP::~MetricsHTTP() { Stop(); }

void MetricsHTTP::Log(const std::string& text) {
  {
    absl::MutexLock lk(&mu_);
    if (starting_) {
      if (!startErrors_.empty()) startErrors_ += "; ";
      startErrors_ += text;
      return;
    }
  }
  // The library has a line for every connection that goes wrong, which
  // anyone who reaches the port can cause at will.
  uint64_t held = 0;
  if (libraryLog_.Pass(Clock::now(), &held)) {
    log::Print("metrics: " + text + heldBack(held, "messages of the HTTP library"));
  }
}

void MetricsHTTP::cut(Conn* c) {
  ::shutdown(c->fd, SHUT_RDWR);
  c->cut = true;
}

MetricsHTTP::Conn* MetricsHTTP::longestWaiting(Clock::time_point now, const std::string& addr) {
  Conn* oldest = nullptr;
  for (auto& [conn, c] : conns_) {
    if (c.cut || !c.waiting || now - c.since < kWaitGrace) continue;
    if (!addr.empty() && c.addr != addr) continue;
    if (!oldest || c.since < oldest->since) oldest = &c;
  }
  return oldest;
}

bool MetricsHTTP::Admit(const sockaddr* addr, socklen_t /*len*/) {
  // The library's thread has no timer of ours: a newcomer is the time to
  // cut off the connections that are over their time.
  const auto now = Clock::now();
  const std::string key = addrKey(addr);
  size_t open = 0, fromAddr = 0, freed = 0;
  for (auto& [conn, c] : conns_) {
    if (!c.cut && now - c.since >= kExchangeLimit) {
      cut(&c);
      ++freed;
    }
    if (c.cut) continue;
    ++open;
    if (c.addr == key) ++fromAddr;
  }
  std::string why;
  if (fromAddr >= kMaxPerAddress) {
    // An address competes with itself only.
    if (Conn* c = longestWaiting(now, key)) {
      cut(c);
      ++freed;
      --open;
    } else {
      why = std::to_string(fromAddr) + " connections open from that address";
    }
  }
  if (why.empty() && open >= kMaxConnections) {
    if (Conn* c = longestWaiting(now, "")) {
      cut(c);
      ++freed;
    } else {
      why = std::to_string(open) + " connections open";
    }
  }
  uint64_t held = 0;
  if (freed > 0 && cutLog_.Pass(now, &held)) {
    log::Print("metrics: closed " + std::to_string(freed) +
               " connections that were slow to bring a request" +
               heldBack(held, "such connections closed"));
  }
  if (why.empty()) return true;
  if (refusedLog_.Pass(now, &held)) {
    log::Print("metrics: turned away a connection from " + addrText(addr) + ": " + why +
               heldBack(held, "turned away"));
  }
  return false;
}

void MetricsHTTP::Opened(MHD_Connection* conn) {
  Conn c;
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  c.fd = fd ? fd->connect_fd : -1;
  c.addr = addrKey(peer ? peer->client_addr : nullptr);
  c.since = Clock::now();
  c.cut = c.fd < 0;  // (never happens) such a one takes no place
  conns_[conn] = std::move(c);
}

void MetricsHTTP::RequestIn(MHD_Connection* conn) {
  auto it = conns_.find(conn);
  if (it != conns_.end()) it->second.waiting = false;
}

void MetricsHTTP::Answered(MHD_Connection* conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  it->second.waiting = true;
  it->second.since = Clock::now();
}

void MetricsHTTP::Closed(MHD_Connection* conn) { conns_.erase(conn); }

MetricsHTTP::Answer MetricsHTTP::Respond(std::string_view path, std::string_view method) const {
  Answer a;
  a.contentType = "text/plain; charset=utf-8";
  if (path != "/metrics") {
    a.status = MHD_HTTP_NOT_FOUND;
    a.body = "not found: the metrics are at /metrics\n";
  } else if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
    a.status = MHD_HTTP_METHOD_NOT_ALLOWED;
    a.body = "method not allowed: use GET\n";
  } else {
    a.status = MHD_HTTP_OK;
    a.contentType = kMetricsContentType;
    a.body = render_();
  }
  return a;
}

Err MetricsHTTP::Start(const std::string& hostport) {
  net::UDPAddr a;
  if (Err e = net::ResolveUDPAddr(hostport, &a)) {
    return Err::New("--metrics-listen " + hostport + ": " + e.Text());
  }
  // One thread of the library's own, waiting in poll (with no timeout
  // while no connection is open); its inter-thread channel wakes it for
  // Stop. Every socket it opens is close-on-exec. Not epoll: this
  // version's epoll loop reads a connection's first bytes and misses the
  // end that came with them, so that a peer gone after half a request
  // held its place until the idle timeout; poll sees the end at once. Its
  // cost grows with the open connections, which are few.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (a.ss.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  {
    absl::MutexLock lk(&mu_);
    starting_ = true;
    startErrors_.clear();
  }
  // The port argument only names the port in the library's messages; the
  // address it binds is the one given with MHD_OPTION_SOCK_ADDR.
  daemon_ = MHD_start_daemon(
      flags, static_cast<uint16_t>(a.Port()), &onAccept, this, &onRequest, this,  //
      MHD_OPTION_EXTERNAL_LOGGER, &onLibraryLog, this,  // first, to get every message
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&a.ss),
      // Admit (onAccept) decides who gets a place; the library's own
      // limit leaves room for the connections that were cut off and are
      // still closing, so that it never stops accepting (which would stop
      // Admit too).
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,  //
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,    //
      MHD_OPTION_CONNECTION_LIMIT, 2 * kMaxConnections,   //
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,        //
      MHD_OPTION_END);
  std::string why;
  {
    absl::MutexLock lk(&mu_);
    starting_ = false;
    why = std::move(startErrors_);
  }
  if (!daemon_) {
    return Err::New("cannot serve metrics on " + a.String() + ": " +
                    (why.empty() ? std::string("the HTTP server did not start") : why));
  }
  laddr_ = a;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (info && info->port != 0) {
    if (laddr_.ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(laddr_.ss).sin_port = htons(info->port);
    } else {
      reinterpret_cast<sockaddr_in6&>(laddr_.ss).sin6_port = htons(info->port);
    }
  }
  return {};
}

void MetricsHTTP::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace quovel::proxy
