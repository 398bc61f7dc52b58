// The list of etcd endpoints the proxy is given ("ENDPOINT[,ENDPOINT...]"):
// each one "host:port", "http://host:port" or "https://host:port", parsed
// into the address gRPC dials and whether it named plain HTTP or TLS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quovel::proxy {

// etcd's client port, for an endpoint that names none.
inline constexpr int kEtcdDefaultPort = 2379;

struct EtcdEndpoint {
  enum class Scheme { kNone, kHttp, kHttps };
  std::string address;  // "host:port", an IPv6 host in brackets
  Scheme scheme = Scheme::kNone;
  std::string text;     // as given, for messages
};

// Parses a comma-separated list. Each endpoint is host:port, optionally
// after "http://" or "https://" and before one "/"; without a port it gets
// kEtcdDefaultPort. An empty list or entry, another scheme, a path, a bad
// port or an endpoint given twice is an error that names it.
Err ParseEtcdEndpoints(std::string_view list, std::vector<EtcdEndpoint>* out);

}  // namespace quovel::proxy
