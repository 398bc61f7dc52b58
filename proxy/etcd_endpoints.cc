/*
 * Turns a comma-separated endpoint list into dial address, scheme and original text.
 * ParseEtcdEndpoints cuts the list at commas and hands each item to parseOne, which takes off the
 * scheme and one trailing slash, fills in the default port and checks the rest. Results gather in
 * locals and are moved out at the end, so an error leaves the caller's vector as it was.
 */
#include "proxy/etcd_endpoints.h"

#include <charconv>
#include <set>

#include "net/udp_addr.h"

namespace quovel::proxy {
namespace {

Err parseOne(std::string_view text, EtcdEndpoint* out) {
  auto fail = [&](const std::string& why) {
    return Err::New("etcd endpoint \"" + std::string(text) + "\": " + why);
  };
  EtcdEndpoint ep;
  ep.text = std::string(text);
  std::string_view rest = text;
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, p);
    if (scheme == "http") {
      ep.scheme = EtcdEndpoint::Scheme::kHttp;
    } else if (scheme == "https") {
      ep.scheme = EtcdEndpoint::Scheme::kHttps;
    } else {
      return fail("unknown scheme \"" + std::string(scheme) + "\" (http or https)");
    }
    rest.remove_prefix(p + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("no host");
  if (rest.find('/') != std::string_view::npos) return fail("a path is not allowed");
  for (char c : rest) {
    if (c <= ' ' || c == 0x7f) return fail("blank or control character");
  }
  // Without a port: "host" or "[v6]".
  std::string hostport(rest);
  // Any colon outside brackets counts as the start of a port: "::1" gets no default and goes to
  // SplitHostPort as it stands, while "[::1]" becomes "[::1]:2379".
  bool bracketed = rest.front() == '[';
  if ((bracketed && rest.back() == ']') ||
      (!bracketed && rest.find(':') == std::string_view::npos)) {
    hostport += ':';
    hostport += std::to_string(kEtcdDefaultPort);
  }
  std::string host, port;
  if (Err e = net::SplitHostPort(hostport, &host, &port)) return fail(e.Text());
  if (host.empty()) return fail("no host");
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 ||
      n > 65535) {
    return fail("bad port \"" + port + "\"");
  }
  ep.address = hostport;
  *out = std::move(ep);
  return {};
}

}  // namespace

Err ParseEtcdEndpoints(std::string_view list, std::vector<EtcdEndpoint>* out) {
  std::vector<EtcdEndpoint> eps;
  std::set<std::string> seen;
  if (list.empty()) return Err::New("no etcd endpoint given");
  for (;;) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // A trailing comma ends here too: "a," leaves an empty rest after the first item.
    if (item.empty()) return Err::New("empty etcd endpoint in the list");
    EtcdEndpoint ep;
    if (Err e = parseOne(item, &ep)) return e;
    if (!seen.insert(ep.address).second) {
      return Err::New("etcd endpoint " + ep.address + " is given twice");
    }
    eps.push_back(std::move(ep));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  *out = std::move(eps);
  return {};
}

}  // namespace quovel::proxy
