#include "proxy/metrics_http.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "proxy/metrics.h"

namespace quovel::proxy {
namespace {

// Open connections at most (a scraper needs one) and how long an idle one
// is kept.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kIdleSeconds = 30;

void onLibraryLog(void* cls, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<MetricsHTTP*>(cls)->Log(text);
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* uploadSize, void** reqCls) {
  // The library calls once when the headers are in, then again for the
  // body (a request body is ignored) and once at its end: answering then
  // keeps the connection open for the scraper's next request.
  static int seen;
  if (*reqCls == nullptr) {
    *reqCls = &seen;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const auto* self = static_cast<const MetricsHTTP*>(cls);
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
  // Anyone who reaches the port can make the library complain (a malformed
  // request is a line each): one line every 10 s.
  uint64_t held = 0;
  if (!libraryLog_.Pass(LogThrottle::Clock::now(), &held)) return;
  log::Print("metrics: " + text +
             (held ? " (" + std::to_string(held) + " more since the last line)" : ""));
}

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
  // One thread of the library's own, waiting in epoll (with no timeout
  // while no connection is open); its inter-thread channel wakes it for
  // Stop. Every socket it opens is close-on-exec.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (a.ss.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  {
    absl::MutexLock lk(&mu_);
    starting_ = true;
    startErrors_.clear();
  }
  // The port argument only names the port in the library's messages; the
  // address it binds is the one given with MHD_OPTION_SOCK_ADDR.
  daemon_ = MHD_start_daemon(
      flags, static_cast<uint16_t>(a.Port()), nullptr, nullptr, &onRequest, this,  //
      MHD_OPTION_EXTERNAL_LOGGER, &onLibraryLog, this,  // first, to get every message
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&a.ss),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,      //
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,       //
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
