// Command-line options of quovel-proxy. GNU-style long options:
// "--name=value" or "--name value"; "-h"/"--help", "--version", "-v" and
// "--drain-on-exit" stand alone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/allow_list.h"
#include "proxy/etcd_endpoints.h"
#include "proxy/port_range.h"

namespace quovel::proxy {

struct Options {
  std::string listen;       // HOST:PORT for datagram envelopes; empty = off
  std::string grpcListen;   // HOST:PORT for the Quovel gRPC service; empty = off
  std::string metricsListen;  // HOST:PORT for GET /metrics over HTTP; empty = off
  std::string tlsCert;      // PEM files; both set = gRPC over TLS
  std::string tlsKey;
  std::string tlsClientCA;  // PEM CA file; set = gRPC clients need a certificate it signed
  // HOST:PORT of a second gRPC listener that serves only the Mosh clients'
  // MoshClient service (and health), with --tls-cert/--tls-key but not
  // --tls-client-ca; empty = off.
  std::string clientListen;
  std::string clientTlsCA;  // PEM CA file; set = clients of clientListen need a certificate
  AllowList allow;          // --allow: sources that may open sessions; empty = all
  std::string publicHost;   // host handed to the Mosh client (resolved to an address)
  std::string publicBind;   // bind address of the per-session public ports
  int publicPortLow = kDefaultPortLow;    // --public-ports LOW-HIGH: where every
  int publicPortHigh = kDefaultPortHigh;  // new session's public port comes from
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
  int maxSessions = 1000;          // 0 = no limit
  int maxSessionsPerSource = 50;   // 0 = no limit
  double sessionRate = 10;         // session requests per second; 0 = no limit
  double sessionBurst = 0;         // bucket size; 0 = max(1, 2 * rate)
  std::chrono::milliseconds statsInterval{std::chrono::minutes(10)};  // 0 = off
  std::string stateDir;     // keeps the sessions across restarts; empty = off
  bool drainOnExit = false; // SIGTERM/SIGINT end the sessions even with stateDir or etcd
  // --etcd: keep the sessions in etcd, shared by a fleet of proxies
  // (excludes stateDir); empty = off.
  std::vector<EtcdEndpoint> etcd;
  std::string etcdPrefix = "/quovel/";  // always ends with "/"
  std::string etcdCA;       // PEM files for TLS to etcd
  std::string etcdCert;
  std::string etcdKey;
  std::chrono::seconds etcdLeaseTtl{5};
  std::string instanceId;   // this instance in the fleet; empty = generated at start
  std::string peerListen;   // HOST:PORT where the other instances reach this one
  // The peer link's mutual TLS (all three or none): this instance's
  // certificate and key, served and presented, and the CA both sides check.
  std::string peerTlsCert;
  std::string peerTlsKey;
  std::string peerTlsCA;
  // A member on another machine whose peer address refuses connections is
  // taken for gone, and its lease revoked at once (see peer_watchdog.h).
  bool peerRevokeRemote = false;
  // Not a command-line option: the program's version, for the member record.
  std::string programVersion;
  // Not a command-line option (the tests shorten it): how long envelopes
  // with the same unknown token must keep coming before their quovel is
  // told that the session is over.
  std::chrono::milliseconds lostSessionWindow{std::chrono::minutes(5)};
  bool debug = false;
  bool help = false;
  bool version = false;     // --version: print the version and exit
};

// Parses the arguments after the program name.
Err ParseOptions(const std::vector<std::string>& args, Options* out);

// A duration: a plain number of seconds ("90", "1.5") or Go-style units
// ("500ms", "30s", "10m", "1h30m").
Err ParseDuration(const std::string& text, std::chrono::milliseconds* out);

// The usage summary printed by --help.
std::string Usage();

}  // namespace quovel::proxy
