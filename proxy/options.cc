/*
 * Turns the proxy's command line into a filled Options and holds the help text that describes it.
 * ParseOptions builds a table from option name to setter, walks the arguments in order, hands each
 * value to its setter, and then checks the combinations that no single setter can judge. The
 * setters write straight into the caller's Options through captured pointers, so after an error it
 * may already hold the options that came before the bad one. Numbers, durations and listen
 * addresses are checked as they are read, and the first error ends the parse.
 */
#include "proxy/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "net/udp_addr.h"

namespace quovel::proxy {
namespace {

// Accepts 0 to 1000000000 and writes *out only on success. The upper bound fits a 32-bit int, so
// the cast below loses nothing.
Err parseInt(const std::string& name, const std::string& v, int* out) {
  // On an empty string strtol converts nothing and leaves end at the terminator, which the check
  // below would take for a valid 0.
  if (v.empty()) return Err::New("invalid value \"\" for --" + name);
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // Overflow shows in errno, which is why it is cleared before the call. *end catches trailing
  // text: for "10x" it is the x, and the value is refused.
  if (errno != 0 || *end != '\0' || n < 0 || n > 1000000000) {
    return Err::New("invalid value \"" + v + "\" for --" + name + ": want a number >= 0");
  }
  *out = static_cast<int>(n);
  return {};
}

// Same scheme as parseInt, for values such as 0.5; *out is again left alone on an error.
Err parseDouble(const std::string& name, const std::string& v, double* out) {
  if (v.empty()) return Err::New("invalid value \"\" for --" + name);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v.c_str(), &end);
  // strtod also accepts "inf" and "nan". A nan would pass the d < 0 test, since comparisons with
  // it are false, so isfinite has to refuse it.
  if (errno != 0 || *end != '\0' || !std::isfinite(d) || d < 0) {
    return Err::New("invalid value \"" + v + "\" for --" + name + ": want a number >= 0");
  }
  *out = d;
  return {};
}

}  // namespace

// Adds up pairs of number and unit from left to right: "1h30m" gives 3600000 + 1800000 = 5400000
// ms. *out is written only after the whole text has been read.
Err ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  if (text.empty()) return Err::New("empty duration");
  const char* p = text.c_str();
  double total_ms = 0;
  bool any = false;
  while (*p) {
    char* end = nullptr;
    errno = 0;
    double n = std::strtod(p, &end);
    // end == p means that no number stands here, as in "5mm" once "5m" has been read.
    if (end == p || errno != 0 || n < 0 || !std::isfinite(n)) {
      return Err::New("invalid duration \"" + text + "\"");
    }
    p = end;
    double unit = 1000;  // a bare number is seconds
    // ms has to be tested before m, or "500ms" would read as 500 minutes followed by a stray s.
    // p[1] is at worst the terminator, since p[0] is a character.
    if (p[0] == 'm' && p[1] == 's') {
      unit = 1, p += 2;
    } else if (*p == 's') {
      unit = 1000, p += 1;
    } else if (*p == 'm') {
      unit = 60000, p += 1;
    } else if (*p == 'h') {
      unit = 3600000, p += 1;
    } else if (*p != '\0' || any) {
      // Reached for an unknown unit, and for a number without a unit after an earlier pair: "90"
      // alone is 90 seconds, but "1m30" is refused, because any is already true when the 30 meets
      // the end of the text.
      return Err::New("invalid duration \"" + text + "\"");
    }
    total_ms += n * unit;
    any = true;
  }
  // Tested before the rounding, since llround gives no usable result for a value outside long
  // long. A sum that has become infinite is refused here too.
  if (total_ms > 1e12) return Err::New("invalid duration \"" + text + "\": too long");
  *out = std::chrono::milliseconds(static_cast<long long>(std::llround(total_ms)));
  return {};
}

// Arguments take effect in the order given, so when an option that simply assigns its field is
// repeated, the last value wins.
Err ParseOptions(const std::vector<std::string>& args, Options* o) {
  using Setter = std::function<Err(const std::string& name, const std::string& v)>;
  // This and the next factories capture the address of one field; the setters live in this call's
  // table and do not outlast it. str takes any text, even an empty one, which the checks at the
  // end treat like an option not given.
  auto str = [](std::string* dst) -> Setter {
    return [dst](const std::string&, const std::string& v) {
      *dst = v;
      return Err{};
    };
  };
  auto dur = [](std::chrono::milliseconds* dst) -> Setter {
    return [dst](const std::string& name, const std::string& v) {
      // ParseDuration knows only the text, so the option's name is put in front here.
      if (Err e = ParseDuration(v, dst)) return Err::New("--" + name + ": " + e.Text());
      return Err{};
    };
  };
  // HOST:PORT of a socket to listen on: the port a number from 0 to 65535
  // (checked here: the libraries would take 65536 and above modulo 65536).
  auto hostPort = [](std::string* dst) -> Setter {
    return [dst](const std::string& name, const std::string& v) {
      std::string host, port;
      if (Err e = net::SplitHostPort(v, &host, &port)) {
        return Err::New("invalid value \"" + v + "\" for --" + name + ": want HOST:PORT");
      }
      int n = 0;
      // The parsed number is not kept: once its port has passed, the text is stored as given.
      if (Err e = net::ParsePort(port, &n)) {
        return Err::New("invalid value \"" + v + "\" for --" + name +
                        ": want HOST:PORT with a port from 0 to 65535");
      }
      *dst = v;
      return Err{};
    };
  };
  auto integer = [](int* dst) -> Setter {
    return [dst](const std::string& name, const std::string& v) { return parseInt(name, v, dst); };
  };
  auto real = [](double* dst) -> Setter {
    return [dst](const std::string& name, const std::string& v) {
      return parseDouble(name, v, dst);
    };
  };
  // Keyed by the name without its dashes. Each option in this table takes a value; those that
  // stand alone are matched in the loop below, so "--help=x" ends as an unknown option.
  const std::map<std::string, Setter> valued = {
      {"listen", hostPort(&o->listen)},
      {"grpc-listen", hostPort(&o->grpcListen)},
      {"metrics-listen", hostPort(&o->metricsListen)},
      {"tls-cert", str(&o->tlsCert)},
      {"tls-key", str(&o->tlsKey)},
      {"tls-client-ca", str(&o->tlsClientCA)},
      {"client-listen", hostPort(&o->clientListen)},
      {"client-tls-ca", str(&o->clientTlsCA)},
      {"allow",
       [o](const std::string& name, const std::string& v) {
         // Runs once for each --allow, so repeated options go to the same list instead of
         // replacing it.
         if (Err e = o->allow.Add(v)) {
           return Err::New("invalid value \"" + v + "\" for --" + name + ": " + e.Text());
         }
         return Err{};
       }},
      {"public-host", str(&o->publicHost)},
      {"public-bind",
       [o](const std::string& name, const std::string& v) {
         // An address; a port after it is ignored (the public ports come
         // from --public-ports) but must still be one.
         std::string host, port;
         int n = 0;
         // When the split fails, or leaves the host or the port empty, there is no port to check
         // and the text is stored as it is.
         if (!net::SplitHostPort(v, &host, &port) && !host.empty() && !port.empty()) {
           if (Err e = net::ParsePort(port, &n)) {
             return Err::New("invalid value \"" + v + "\" for --" + name + ": " + e.Text());
           }
         }
         o->publicBind = v;
         return Err{};
       }},
      {"public-ports",
       [o](const std::string&, const std::string& v) {
         // One call fills both ends of the range, and its error goes back without the option's
         // name in front.
         return ParsePortRange(v, &o->publicPortLow, &o->publicPortHigh);
       }},
      {"state-dir",
       [o](const std::string&, const std::string& v) {
         // An empty stateDir stands for "off", so an empty value is an error here rather than a
         // quiet way to lose the sessions at a restart.
         if (v.empty()) return Err::New("invalid value \"\" for --state-dir: want a directory");
         o->stateDir = v;
         return Err{};
       }},
      {"etcd",
       [o](const std::string& name, const std::string& v) {
         if (Err e = ParseEtcdEndpoints(v, &o->etcd)) {
           return Err::New("invalid value \"" + v + "\" for --" + name + ": " + e.Text());
         }
         return Err{};
       }},
      {"etcd-prefix",
       [o](const std::string& name, const std::string& v) {
         // The empty test also guards v.back() below, which needs at least one character.
         if (v.empty() || v.find_first_of(" \t\n") != std::string::npos) {
           return Err::New("invalid value \"" + v + "\" for --" + name +
                           ": want a key prefix such as /quovel/");
         }
         // Keeps the rule that the prefix ends with a slash: "/fleet" becomes "/fleet/", while
         // "/fleet/" stays as it is.
         o->etcdPrefix = v.back() == '/' ? v : v + "/";
         return Err{};
       }},
      {"etcd-ca", str(&o->etcdCA)},
      {"etcd-cert", str(&o->etcdCert)},
      {"etcd-key", str(&o->etcdKey)},
      {"etcd-lease-ttl",
       [o](const std::string& name, const std::string& v) {
         std::chrono::milliseconds d{};
         if (Err e = ParseDuration(v, &d)) return Err::New("--" + name + ": " + e.Text());
         // The remainder is taken in milliseconds, before the cast to seconds would cut a fraction
         // off: "2500ms" leaves 500 and is refused, while "2m" is 120000 ms and becomes 120 s.
         if (d < std::chrono::seconds(2) || d > std::chrono::minutes(5) || d.count() % 1000 != 0) {
           return Err::New("invalid value \"" + v + "\" for --" + name +
                           ": want whole seconds from 2s to 5m");
         }
         o->etcdLeaseTtl = std::chrono::duration_cast<std::chrono::seconds>(d);
         return Err{};
       }},
      {"instance-id",
       [o](const std::string& name, const std::string& v) {
         bool ok = !v.empty() && v.size() <= 64;
         // One bad character makes ok false for good. The explicit ranges accept only ASCII
         // letters and digits, whatever the locale.
         for (char c : v) {
           ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-');
         }
         if (!ok) {
           return Err::New("invalid value \"" + v + "\" for --" + name +
                           ": want 1 to 64 letters, digits, '.', '_' or '-'");
         }
         o->instanceId = v;
         return Err{};
       }},
      {"peer-listen", hostPort(&o->peerListen)},
      {"peer-tls-cert", str(&o->peerTlsCert)},
      {"peer-tls-key", str(&o->peerTlsKey)},
      {"peer-tls-ca", str(&o->peerTlsCA)},
      {"grace", dur(&o->grace)},
      {"idle-timeout", dur(&o->idleTimeout)},
      {"stats-interval", dur(&o->statsInterval)},
      {"max-sessions", integer(&o->maxSessions)},
      {"max-sessions-per-source", integer(&o->maxSessionsPerSource)},
      {"session-rate", real(&o->sessionRate)},
      {"session-burst", real(&o->sessionBurst)},
      {"log-level",
       [o](const std::string&, const std::string& v) {
         // Sets the same field as -v, so the later of the two decides: "-v --log-level=info" ends
         // with debug off.
         if (v == "debug") {
           o->debug = true;
         } else if (v == "info") {
           o->debug = false;
         } else {
           return Err::New("invalid value \"" + v + "\" for --log-level: want info or debug");
         }
         return Err{};
       }},
  };

  // i also advances inside the body, when an option takes the following argument as its value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only sets a flag and goes on, so a bad argument after --help is still reported as an error.
    if (a == "-h" || a == "--help") {
      o->help = true;
      continue;
    }
    if (a == "-v" || a == "--verbose") {
      o->debug = true;
      continue;
    }
    if (a == "--version") {
      o->version = true;
      continue;
    }
    if (a == "--drain-on-exit") {
      o->drainOnExit = true;
      continue;
    }
    if (a == "--peer-revoke-remote") {
      o->peerRevokeRemote = true;
      continue;
    }
    // rfind with position 0 can match only at the start, which makes it a prefix test. The size
    // test refuses a bare "--", which does not end the options here.
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      return Err::New("unexpected argument \"" + a + "\"");
    }
    std::string name = a.substr(2);
    std::string value;
    bool has_value = false;
    // Splits at the first =, so the value may contain more of them: "--state-dir=/a=b" gives
    // state-dir and /a=b. The value is copied out before resize cuts it off the name.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = valued.find(name);
    if (it == valued.end()) return Err::New("unknown option --" + name);
    // has_value decides, not an empty value: "--tls-cert=" passes an empty string and leaves the
    // next argument alone.
    if (!has_value) {
      if (i + 1 >= args.size()) return Err::New("option --" + name + " needs a value");
      // The next argument is taken as the value even when it starts with dashes.
      value = args[++i];
    }
    if (Err e = it->second(name, value)) return e;
  }
  // Help and version skip the checks below; otherwise "--help" alone would be refused for having
  // nothing to serve.
  if (o->help || o->version) return {};
  // Neither --metrics-listen nor --client-listen is enough by itself.
  if (o->listen.empty() && o->grpcListen.empty()) {
    return Err::New("nothing to serve: give --listen and/or --grpc-listen");
  }
  // The two tests differ only when exactly one of the files is given.
  if (o->tlsCert.empty() != o->tlsKey.empty()) {
    return Err::New("--tls-cert and --tls-key go together");
  }
  if (!o->tlsCert.empty() && o->grpcListen.empty() && o->clientListen.empty()) {
    return Err::New("--tls-cert/--tls-key need --grpc-listen");
  }
  // After the pair check above, a set tlsCert means that the key is set too, so testing the
  // certificate is enough here and for --client-tls-ca.
  if (!o->tlsClientCA.empty() && o->tlsCert.empty()) {
    return Err::New("--tls-client-ca needs --tls-cert and --tls-key");
  }
  if (!o->clientTlsCA.empty() && o->clientListen.empty()) {
    return Err::New("--client-tls-ca needs --client-listen");
  }
  if (!o->clientTlsCA.empty() && o->tlsCert.empty()) {
    return Err::New("--client-tls-ca needs --tls-cert and --tls-key");
  }
  if (!o->etcd.empty() && !o->stateDir.empty()) {
    return Err::New("--etcd and --state-dir exclude each other: the sessions are kept in etcd or "
                    "in a state directory, not both");
  }
  // Searches the arguments again because the fields cannot tell whether an option was given:
  // etcdPrefix and etcdLeaseTtl have defaults that look just like given values.
  if (o->etcd.empty()) {
    for (const char* name : {"etcd-prefix", "etcd-ca", "etcd-cert", "etcd-key", "etcd-lease-ttl",
                             "instance-id", "peer-listen", "peer-tls-cert", "peer-tls-key",
                             "peer-tls-ca", "peer-revoke-remote"}) {
      for (const std::string& a : args) {
        // Covers both spellings, "--etcd-ca FILE" and "--etcd-ca=FILE".
        if (a == std::string("--") + name || a.rfind(std::string("--") + name + "=", 0) == 0) {
          return Err::New(std::string("--") + name + " needs --etcd");
        }
      }
    }
  }
  if (o->etcdCert.empty() != o->etcdKey.empty()) {
    return Err::New("--etcd-cert and --etcd-key go together");
  }
  // Two comparisons with the certificate cover all three files: with certificate and key set but
  // no CA, the first is false and the second true.
  if (o->peerTlsCert.empty() != o->peerTlsKey.empty() ||
      o->peerTlsCert.empty() != o->peerTlsCA.empty()) {
    return Err::New("--peer-tls-cert, --peer-tls-key and --peer-tls-ca go together");
  }
  if (o->drainOnExit && o->stateDir.empty() && o->etcd.empty()) {
    // (--etcd keeps them too; the text stays as it has always been.)
    return Err::New("--drain-on-exit needs --state-dir (without it every stop ends the sessions)");
  }
  return {};
}

// The defaults and limits in this text are written by hand, so a change to the initialisers in
// Options or to a setter's range needs the same change here; the 5s of --etcd-lease-ttl, for one,
// repeats etcdLeaseTtl{5}.
std::string Usage() {
  return R"(Usage: quovel-proxy [options]

Proxy server for quovel sessions: gives each session a public UDP port for
the Mosh client and carries its datagrams to and from quovel over datagram
envelopes and/or gRPC.

  --listen HOST:PORT         serve datagram envelopes on this UDP address
  --grpc-listen HOST:PORT    serve the Quovel gRPC service on this TCP address
  --metrics-listen HOST:PORT serve Prometheus metrics over plain HTTP at
                             http://HOST:PORT/metrics (default: off; keep it
                             on loopback or behind a firewall)
  --tls-cert FILE            PEM certificate (chain) for gRPC over TLS
  --tls-key FILE             PEM private key for gRPC over TLS
  --tls-client-ca FILE       require gRPC clients to show a certificate signed
                             by a CA in this PEM file (mutual TLS; needs
                             --tls-cert and --tls-key; default: none asked)
  --client-listen HOST:PORT  serve only the Mosh clients' MoshClient gRPC
                             service (attaching to a session over gRPC where
                             UDP is blocked) on this TCP address, with
                             --tls-cert/--tls-key but without --tls-client-ca
                             (default: off; --grpc-listen serves it too)
  --client-tls-ca FILE       require clients of --client-listen to show a
                             certificate signed by a CA in this PEM file
                             (needs --tls-cert and --tls-key; default: none)
  --allow CIDR[,CIDR...]     accept session requests only from these networks
                             (IPv4 or IPv6, e.g. 10.0.0.0/8 or 2001:db8::/32;
                             a bare address is one host; repeatable; default:
                             from anywhere); others get PERMISSION_DENIED
  --public-host HOST         address told to the Mosh client (a name is
                             resolved once at start; default: the listen host)
  --public-bind ADDR         bind address of the public ports (default: the
                             public host's address when local, else 0.0.0.0)
  --public-ports LOW-HIGH    UDP range of the public ports, one per session
                             (default 60000-61000, the range Mosh uses)
  --grace DURATION           startup grace period: refuse sessions with
                             UNAVAILABLE and a retry hint (default 0)
  --idle-timeout DURATION    end sessions without traffic for this long
                             (default 10m, 0 = never)
  --max-sessions N           open sessions at most (default 1000, 0 = no limit)
  --max-sessions-per-source N  per requesting address (default 50, 0 = no limit)
  --session-rate R           session requests per second (default 10, 0 = no limit)
  --session-burst N          burst of session requests (default 2 x rate, at least 1)
  --stats-interval DURATION  log the counters this often when they change
                             (default 10m, 0 = only at exit)
  --state-dir DIR            keep the sessions in DIR (created when missing) so
                             that they survive a restart or crash of the proxy
  --drain-on-exit            with --state-dir or --etcd: SIGTERM/SIGINT end every
                             session instead of keeping them
  --etcd ENDPOINT[,ENDPOINT...]  keep the sessions in etcd (host:port,
                             http://host:port or https://host:port), shared by a
                             fleet of proxies; excludes --state-dir
  --etcd-prefix PREFIX       etcd keys of this fleet (default /quovel/)
  --etcd-ca FILE             PEM CA that signed etcd's certificates (TLS to etcd)
  --etcd-cert FILE           PEM client certificate for etcd (with --etcd-key)
  --etcd-key FILE            PEM private key of --etcd-cert
  --etcd-lease-ttl DURATION  this instance's etcd lease, whole seconds from 2s
                             (default 5s): how soon the fleet sees it gone
  --instance-id ID           this instance's name in the fleet (default: the
                             host name and a random suffix, logged at start)
  --peer-listen HOST:PORT    where the fleet's other instances reach this one
                             (recorded in etcd): they carry gRPC calls for
                             this instance's sessions here; plaintext unless
                             --peer-tls-*, so keep it on a private network
  --peer-tls-cert FILE       PEM certificate of this instance on the peer link,
                             served and presented to the others (mutual TLS)
  --peer-tls-key FILE        PEM private key of --peer-tls-cert
  --peer-tls-ca FILE         PEM CA that signed every instance's peer certificate
  --peer-revoke-remote       also revoke at once the lease of an instance on
                             another machine whose --peer-listen refuses
                             connections (its process is gone); only where no
                             firewall between the proxies rejects (REJECT)
  --log-level info|debug     -v is --log-level=debug
  --version                  print the version and exit
  -h, --help                 this text

Durations are seconds ("30") or take units ("500ms", "30s", "10m", "1h").

Signals: SIGTERM and SIGINT stop the proxy. Without --state-dir or --etcd,
or with --drain-on-exit, they first end every session (quovel is told); with
--state-dir or --etcd they keep the sessions for the next start, which
resumes them. SIGUSR2 always ends every session, removes them from the state
directory or etcd, and stops.
SIGHUP is logged and ignored: a closed terminal ends nothing.
)";
}

}  // namespace quovel::proxy
