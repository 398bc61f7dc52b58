// What quovel-proxy's state directory costs and buys, with the real
// program (bench/README.md, "Proxy restart"):
//
// - opening sessions (gRPC NewSession, one after another) without and with
//   --state-dir: wall time and proxy CPU per open; and the store's own
//   cost per open (hashing the token and writing the row), measured in
//   process;
// - restoring N stored sessions: from the proxy's start to its "restored"
//   line, and to the first datagram it relays for a restored session (a
//   Mosh client keeps sending to that session's port from before the
//   start), for 1 and for N stored sessions;
// - CPU per relayed datagram: without a state directory, with one (a
//   session this run opened), and for a session restored from it (its token
//   checked against the stored hash once, then like any other).
//
// Prints a markdown table and writes restart.json under --out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include "bench/children.h"
#include "bench/loopback_socket.h"
#include "bench/progress.h"
#include "bench/report.h"
#include "proto/quovel.grpc.pb.h"
#include "proto/quovel.pb.h"
#include "proxy/state_store.h"
#include "proxy/state_writer.h"
#include "proxy/token_hash.h"
#include "tests/support/file_io.h"
#include "tests/support/process_usage.h"
#include "tests/support/proxy_process.h"

namespace {

// A literal loopback address; failing to read one is a fault of the bench.
quovel::net::UDPAddr mustResolve(const std::string& hostPort) {
  quovel::net::UDPAddr a;
  if (quovel::Err e = quovel::net::ResolveUDPAddr(hostPort, &a)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::abort();
  }
  return a;
}

using quovel::proto::Request;
using quovel::proto::Response;

struct Args {
  std::string proxy = QUOVEL_PROXY_BIN;
  std::string out;
  int sessions = 10000;     // stored sessions to restore
  int opens = 10000;        // sessions opened per configuration
  int roundtrips = 100000;  // per CPU run
  int rounds = 3;           // CPU runs per configuration (median)
  std::string phases = "opens,restore,gap,cpu";
  bool smoke = false;
  bool Has(const char* phase) const { return ("," + phases + ",").find(std::string(",") + phase + ",") != std::string::npos; }
};

double msSince(int64_t startNs) { return double(bench::MonoNs() - startNs) / 1e6; }

// quovel-proxy with its log read line by line, each line's arrival timed
// (the harness's ProxyProcess), on the list of processes to end.
class Proxy {
 public:
  Proxy(const std::string& bin, const std::vector<std::string>& args) : p_(bin, args, options()) {
    bench::Track(p_.pid());
  }
  ~Proxy() { Stop(SIGKILL); }
  pid_t pid() const { return p_.pid(); }
  int64_t startNs() const { return ns(p_.startedAt()); }

  // Waits for a line matching `re`; its match and groups, and when it came (ns).
  std::vector<std::string> WaitLine(const std::string& re, int64_t* atNs, int timeoutMs = 30000) {
    quovel::test::ProxyProcess::Clock::time_point at;
    std::vector<std::string> m = p_.WaitForLine(re, &at, std::chrono::milliseconds(timeoutMs));
    if (!m.empty() && atNs) *atNs = ns(at);
    return m;
  }
  int Port(const std::string& what) {
    std::vector<std::string> m = WaitLine("listening " + what + " 127\\.0\\.0\\.1:(\\d+)", nullptr);
    return m.size() == 2 ? std::stoi(m[1]) : 0;
  }
  std::string Log() const { return p_.err(); }
  void Stop(int sig) {
    pid_t pid = p_.pid();
    if (pid <= 0) return;
    p_.Stop(sig, std::chrono::seconds(20));
    bench::Untrack(pid);
  }

 private:
  static quovel::test::ProxyProcess::Options options() {
    quovel::test::ProxyProcess::Options o;
    o.collectStdout = true;  // nothing of it on the benchmark's own output
    return o;
  }
  static int64_t ns(quovel::test::ProxyProcess::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  quovel::test::ProxyProcess p_;
};

std::vector<std::string> proxyArgs(const std::string& stateDir, bool grpc) {
  std::vector<std::string> a = {"--public-host=127.0.0.1", "--session-rate=0", "--max-sessions=0",
                                "--max-sessions-per-source=0", "--stats-interval=0"};
  a.insert(a.end(), {grpc ? "--grpc-listen" : "--listen", "127.0.0.1:0"});
  // Room for every session the benchmark opens (the default range has 1,001
  // ports), below the system's ephemeral range.
  a.insert(a.end(), {"--public-ports", "10000-31999"});
  if (!stateDir.empty()) a.insert(a.end(), {"--state-dir", stateDir});
  return a;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void sendTo(int fd, const std::string& bytes, int port) {
  sockaddr_in a = loopback(port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string dataRequest(const std::string& token, const std::string& payload) {
  Request r;
  r.set_magic(4242);
  r.set_type(Request::PROXY_DATA);
  quovel::proto::ProxyDataRequest d;
  d.set_message(payload);
  r.set_message(d.SerializeAsString());
  r.set_session_token(token);
  return r.SerializeAsString();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- opens ----

struct OpenResult {
  double wallUsPerOpen = 0, cpuUsPerOpen = 0;
  bool ok = false;
};

OpenResult measureOpens(const Args& a, const std::string& stateDir) {
  OpenResult r;
  Proxy p(a.proxy, proxyArgs(stateDir, true));
  int port = p.Port("grpc");
  if (!port) {
    std::fprintf(stderr, "proxy did not start:\n%s", p.Log().c_str());
    return r;
  }
  auto stub = quovel::proto::Quovel::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  double cpu0 = quovel::test::CpuSeconds(p.pid());
  int64_t t0 = bench::MonoNs();
  for (int i = 0; i < a.opens; ++i) {
    grpc::ClientContext ctx;
    quovel::proto::NewSessionRequest req;
    quovel::proto::NewSessionResponse resp;
    grpc::Status s = stub->NewSession(&ctx, req, &resp);
    if (!s.ok()) {
      std::fprintf(stderr, "NewSession %d: %s\n", i, s.error_message().c_str());
      return r;
    }
  }
  r.wallUsPerOpen = msSince(t0) * 1000 / a.opens;
  r.cpuUsPerOpen = (quovel::test::CpuSeconds(p.pid()) - cpu0) * 1e6 / a.opens;
  r.ok = true;
  return r;
}

// The state directory's work per open, in process: on the serving thread
// (hashing the token, queueing the row for the writer) and on the writer
// (one commit per row, as when opens come one at a time; and the rows of a
// burst in one commit).
struct StoreCost {
  double queueUs = -1, commitUs = -1, batchUs = -1;
};

StoreCost measureStoreCost(const Args& a, const std::string& dir) {
  StoreCost r;
  std::filesystem::create_directories(dir);
  std::unique_ptr<quovel::proxy::StateStore> store;
  if (quovel::Err e = quovel::proxy::StateStore::Open(dir + "/sessions.db", &store)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return r;
  }
  quovel::proxy::StoredSession row;
  row.bind = mustResolve("127.0.0.1:0");
  row.quovelAddr = mustResolve("127.0.0.1:40000");
  row.transport = quovel::proxy::Transport::kUDP;
  row.source = "127.0.0.1";
  row.createdMs = row.lastActiveMs = 1;
  auto change = [&](int i) {
    row.port = 1 + i % 65535;
    row.tokenHash = quovel::proxy::HashToken(std::to_string(row.port) +
                                             ".0123456789abcdef0123456789abcdef");
    return quovel::proxy::StateChange::Save(row);
  };
  {
    quovel::proxy::StateWriter w(store.get());
    w.Start();
    int64_t t0 = bench::MonoNs();
    for (int i = 0; i < a.opens; ++i) w.Add(change(i));
    r.queueUs = msSince(t0) * 1000 / a.opens;
    w.Stop();
  }
  int64_t t0 = bench::MonoNs();
  for (int i = 0; i < a.opens; ++i) {
    if (store->Apply({change(i)})) return r;
  }
  r.commitUs = msSince(t0) * 1000 / a.opens;
  std::vector<quovel::proxy::StateChange> burst;
  for (int i = 0; i < a.opens; ++i) burst.push_back(change(i));
  t0 = bench::MonoNs();
  if (store->Apply(burst)) return r;
  r.batchUs = msSince(t0) * 1000 / a.opens;
  return r;
}

// ---- restore ----

struct RestoreResult {
  int stored = 0, restored = -1, dropped = -1;
  double toRestoredLineMs = 0, selfReported = 0, toFirstDatagramMs = 0;
  double cpuToFirstMs = 0;  // the proxy's CPU time from its start to then
  bool ok = false;
};

// Writes n udp sessions on ports free a moment ago, for quovel at
// quovelPort; the token of the last one in *token, its port in *port.
bool writeSessions(const std::string& dir, int n, int quovelPort, std::string* token,
                   int* port) {
  std::filesystem::create_directories(dir);
  std::vector<int> fds, ports;
  for (int i = 0; i < n; ++i) {
    int fd = bench::LoopbackSocket(0, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    ports.push_back(localPort(fd));
  }
  for (int fd : fds) close(fd);
  if (int(ports.size()) != n) return false;
  std::sort(ports.begin(), ports.end());
  std::unique_ptr<quovel::proxy::StateStore> store;
  if (quovel::Err e = quovel::proxy::StateStore::Open(dir + "/sessions.db", &store)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return false;
  }
  quovel::proxy::StoredSession row;
  row.bind = mustResolve("127.0.0.1:0");
  row.quovelAddr = mustResolve("127.0.0.1:" + std::to_string(quovelPort));
  row.quovelLocal = mustResolve("127.0.0.1:0");
  row.transport = quovel::proxy::Transport::kUDP;
  row.source = "127.0.0.1";
  row.createdMs = row.lastActiveMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<quovel::proxy::StateChange> rows;
  for (int p : ports) {
    row.port = p;
    *token = std::to_string(p) + ".00112233445566778899aabbccddeeff";
    row.tokenHash = quovel::proxy::HashToken(*token);
    rows.push_back(quovel::proxy::StateChange::Save(row));
  }
  if (store->Apply(rows)) return false;
  *port = ports.back();
  return true;
}

RestoreResult measureRestore(const Args& a, const std::string& dir, int n) {
  RestoreResult r;
  r.stored = n;
  int quovel = bench::LoopbackSocket(0, 0);
  int client = bench::LoopbackSocket(0, 0);
  std::string token;
  int port = 0;
  if (!writeSessions(dir, n, localPort(quovel), &token, &port)) {
    std::fprintf(stderr, "cannot write %d stored sessions\n", n);
    close(quovel);
    close(client);
    return r;
  }
  // The Mosh client of the last session keeps sending from before the start.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      sendTo(client, "probe", port);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Proxy p(a.proxy, proxyArgs(dir, false));
  pollfd pf{quovel, POLLIN, 0};
  int64_t firstNs = 0;
  while (!firstNs && msSince(p.startNs()) < 30000) {
    if (poll(&pf, 1, 100) == 1) {
      char buf[4096];
      if (recv(quovel, buf, sizeof buf, 0) > 0) firstNs = bench::MonoNs();
    }
  }
  r.cpuToFirstMs = quovel::test::CpuSeconds(p.pid()) * 1000;
  stop = true;
  sender.join();
  int64_t lineNs = 0;
  if (std::vector<std::string> m =
          p.WaitLine(R"(restored (\d+) sessions?, dropped (\d+) \(.*, ([0-9.]+)(ms|s|µs)\))", &lineNs);
      !m.empty()) {
    r.restored = std::stoi(m[1]);
    r.dropped = std::stoi(m[2]);
    double v = std::stod(m[3]);
    r.selfReported = m[4] == "s" ? v * 1000 : m[4] == "ms" ? v : v / 1000;
    r.toRestoredLineMs = double(lineNs - p.startNs()) / 1e6;
  }
  if (firstNs) r.toFirstDatagramMs = double(firstNs - p.startNs()) / 1e6;
  r.ok = firstNs && r.restored >= 0;
  if (!r.ok) std::fprintf(stderr, "restore of %d sessions:\n%s", n, p.Log().c_str());
  p.Stop(SIGKILL);
  close(quovel);
  close(client);
  return r;
}

// ---- a restart under traffic ----

struct GapResult {
  int sent = 0, relayed = 0;  // numbered datagrams up to the last that arrived
  double gapMs = 0;       // last datagram relayed before the stop to first one after
  double stopMs = 0;      // SIGTERM to the old process gone
  double startMs = 0;     // new process started to its first relayed datagram
  bool ok = false;
};

// A Mosh client sends a numbered datagram every millisecond to a session
// while the proxy is stopped with SIGTERM and started again at once (what
// "systemctl restart" does); counts what reached quovel. `others` more
// sessions are kept and restored beside it.
GapResult measureRestartGap(const Args& a, const std::string& dir, int others) {
  GapResult r;
  std::filesystem::remove_all(dir);
  int quovel = bench::LoopbackSocket(0, 0);
  int client = bench::LoopbackSocket(0, 0);
  std::string unusedToken;
  int unusedPort = 0;
  if (others > 0 && !writeSessions(dir, others, localPort(quovel), &unusedToken, &unusedPort)) {
    return r;
  }
  auto p = std::make_unique<Proxy>(a.proxy, proxyArgs(dir, false));
  int envPort = p->Port("udp");
  Request req;
  req.set_magic(4242);
  req.set_type(Request::NEW_SESSION);
  req.set_message("");
  sendTo(quovel, req.SerializeAsString(), envPort);
  char buf[4096];
  pollfd pf{quovel, POLLIN, 0};
  Response resp;
  quovel::proto::NewSessionResponse ns;
  ssize_t k = envPort && poll(&pf, 1, 5000) == 1 ? recv(quovel, buf, sizeof buf, 0) : -1;
  if (k <= 0 || !resp.ParseFromArray(buf, int(k)) || !ns.ParseFromString(resp.message())) {
    std::fprintf(stderr, "no session:\n%s", p->Log().c_str());
    return r;
  }
  const int pub = int(ns.client_addr().port());

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int seq = 0; !stop; ++seq) {
      sendTo(client, std::to_string(seq), pub);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::pair<int64_t, int>> got;  // arrival, sequence number
  std::thread receiver([&] {
    Response e;
    quovel::proto::ProxyDataResponse d;
    char b[4096];
    while (!stop) {
      if (poll(&pf, 1, 50) != 1) continue;
      ssize_t n = recv(quovel, b, sizeof b, 0);
      if (n > 0 && e.ParseFromArray(b, int(n)) && d.ParseFromString(e.message())) {
        got.emplace_back(bench::MonoNs(), std::atoi(d.message().c_str()));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t termNs = bench::MonoNs();
  p->Stop(SIGTERM);
  int64_t goneNs = bench::MonoNs();
  p = std::make_unique<Proxy>(a.proxy, proxyArgs(dir, false));
  int64_t spawnNs = p->startNs();
  bool restored = !p->WaitLine("restored " + std::to_string(others + 1) + " sessions?,", nullptr).empty();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  sender.join();
  receiver.join();
  close(quovel);
  close(client);
  if (!restored || got.empty()) {
    std::fprintf(stderr, "restart under traffic failed:\n%s", p->Log().c_str());
    return r;
  }
  // Those still in flight when the sender stopped do not count as lost:
  // everything up to the last number that arrived does.
  int last = 0;
  for (auto& g : got) last = std::max(last, g.second);
  r.sent = last + 1;
  r.relayed = int(got.size());
  int64_t lastBefore = 0, firstAfter = 0;
  for (auto& [at, seq] : got) {
    if (at <= termNs) lastBefore = at;
    if (at >= spawnNs && !firstAfter) firstAfter = at;
  }
  r.gapMs = double(firstAfter - lastBefore) / 1e6;
  r.stopMs = double(goneNs - termNs) / 1e6;
  r.startMs = double(firstAfter - spawnNs) / 1e6;
  r.ok = lastBefore && firstAfter;
  if (!r.ok) {
    std::fprintf(stderr, "restart under traffic: %s\n%s",
                 lastBefore ? "nothing relayed after the restart" : "nothing relayed before it",
                 p->Log().c_str());
  }
  return r;
}

// ---- CPU per relayed datagram ----

// Closed loop through one session: the client sends to the public port,
// quovel answers each envelope with one of its own; `window` in flight.
// Returns the proxy's CPU per datagram in µs, or -1.
double relayLoop(pid_t proxy, int envPort, int quovel, int client, const std::string& token,
                 int pubPort, int roundtrips) {
  const int window = 16;
  const std::string payload(100, 'x');
  int sent = 0, got = 0;
  for (; sent < window && sent < roundtrips; ++sent) sendTo(client, payload, pubPort);
  double cpu0 = quovel::test::CpuSeconds(proxy);
  Response resp;
  quovel::proto::ProxyDataResponse d;
  std::string reply;
  char buf[4096];
  pollfd pf[2] = {{quovel, POLLIN, 0}, {client, POLLIN, 0}};
  while (got < roundtrips) {
    int n = poll(pf, 2, 1000);
    if (n <= 0) {
      // Lost on the way: put the window back in flight.
      for (int i = 0; i < window; ++i) sendTo(client, payload, pubPort);
      continue;
    }
    if (pf[0].revents) {
      ssize_t k = recv(quovel, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0 && resp.ParseFromArray(buf, int(k)) && d.ParseFromString(resp.message())) {
        if (reply.empty()) reply = dataRequest(token, d.message());
        sendTo(quovel, reply, envPort);
      }
    }
    if (pf[1].revents) {
      ssize_t k = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) {
        ++got;
        if (sent < roundtrips) {
          sendTo(client, payload, pubPort);
          ++sent;
        }
      }
    }
  }
  return (quovel::test::CpuSeconds(proxy) - cpu0) * 1e6 / (2.0 * roundtrips);
}

struct CpuResult {
  std::vector<double> off, own, restored;
};

// One round: without a state directory; with one; restored from it.
bool cpuRound(const Args& a, const std::string& dir, int round, CpuResult* out) {
  for (int i = 0; i < 2; ++i) {
    // Every other round starts with the state directory.
    const bool state = (i + round) % 2 == 1;
    std::filesystem::remove_all(dir);
    int quovel = bench::LoopbackSocket(0, 2000);
    int client = bench::LoopbackSocket(0, 2000);
    auto run = [&](Proxy& p, int envPort, const std::string& token, int pubPort) {
      return relayLoop(p.pid(), envPort, quovel, client, token, pubPort, a.roundtrips);
    };
    auto p = std::make_unique<Proxy>(a.proxy, proxyArgs(state ? dir : "", false));
    int envPort = p->Port("udp");
    Request req;
    req.set_magic(4242);
    req.set_type(Request::NEW_SESSION);
    req.set_message("");
    sendTo(quovel, req.SerializeAsString(), envPort);
    char buf[4096];
    ssize_t k = recv(quovel, buf, sizeof buf, 0);
    Response resp;
    quovel::proto::NewSessionResponse ns;
    if (!envPort || k <= 0 || !resp.ParseFromArray(buf, int(k)) ||
        !ns.ParseFromString(resp.message())) {
      std::fprintf(stderr, "no session:\n%s", p->Log().c_str());
      return false;
    }
    const int pub = int(ns.client_addr().port());
    (state ? out->own : out->off).push_back(run(*p, envPort, ns.session_token(), pub));
    if (state) {
      p->Stop(SIGTERM);
      p = std::make_unique<Proxy>(a.proxy, proxyArgs(dir, false));
      // Same envelope port is not needed: quovel's address is stored.
      int env2 = p->Port("udp");
      if (p->WaitLine("restored 1 session,", nullptr).empty()) {
        std::fprintf(stderr, "not restored:\n%s", p->Log().c_str());
        return false;
      }
      out->restored.push_back(run(*p, env2, ns.session_token(), pub));
    }
    p.reset();
    close(quovel);
    close(client);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  bench::Flags f(
      "usage: quovel_proxy_restart_bench [--smoke] [--out=DIR] [--proxy=BIN] [--sessions=N] [--opens=N]\n"
      "  [--roundtrips=N] [--rounds=N] [--phases=opens,restore,gap,cpu]\n");
  f.Preset("smoke", [&a] {
    a.smoke = true;
    a.sessions = 200;
    a.opens = 200;
    a.roundtrips = 2000;
    a.rounds = 1;
  });
  f.String("proxy", &a.proxy);
  f.String("out", &a.out);
  f.Int("sessions", &a.sessions);
  f.Int("opens", &a.opens);
  f.Int("roundtrips", &a.roundtrips);
  f.Int("rounds", &a.rounds);
  f.String("phases", &a.phases);
  if (!f.Parse(argc, argv)) return 2;
  signal(SIGPIPE, SIG_IGN);
  // Every stored session is a socket of the proxy.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(a.sessions) + 256) {
    std::fprintf(stderr, "open file limit %llu is too low for %d sessions\n",
                 (unsigned long long)rl.rlim_cur, a.sessions);
    return 1;
  }
  char tmpl[] = "/tmp/quovel-restart-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  int status = 0;

  OpenResult off, on;
  StoreCost store;
  if (a.Has("opens")) {
    std::fprintf(stderr, "opens...\n");
    off = measureOpens(a, "");
    on = measureOpens(a, tmp + "/opens");
    store = measureStoreCost(a, tmp + "/store");
    if (!off.ok || !on.ok || store.batchUs < 0) status = 1;
  }
  RestoreResult one, many;
  if (a.Has("restore")) {
    std::fprintf(stderr, "restore...\n");
    one = measureRestore(a, tmp + "/restore-1", 1);
    many = measureRestore(a, tmp + "/restore-n", a.sessions);
    if (!one.ok || !many.ok) status = 1;
  }
  // Several restarts each, the median by gap.
  GapResult gap, gapMany;
  if (a.Has("gap")) {
    std::fprintf(stderr, "restart under traffic...\n");
    auto med = [&](int others) {
      std::vector<GapResult> runs;
      for (int i = 0; i < (a.smoke ? 1 : 5); ++i) {
        runs.push_back(measureRestartGap(a, tmp + "/gap", others));
      }
      std::sort(runs.begin(), runs.end(),
                [](const GapResult& x, const GapResult& y) { return x.gapMs < y.gapMs; });
      for (auto& g : runs) {
        if (!g.ok) status = 1;
      }
      return runs[runs.size() / 2];
    };
    gap = med(0);
    gapMany = med(a.sessions - 1);
  }
  CpuResult cpu;
  if (a.Has("cpu")) {
    std::fprintf(stderr, "CPU per datagram...\n");
    for (int i = 0; i < a.rounds; ++i) {
      if (!cpuRound(a, tmp + "/cpu", i, &cpu)) {
        status = 1;
        break;
      }
    }
  }
  std::filesystem::remove_all(tmp);

  using bench::F;
  bench::MarkdownTable t({{"quovel-proxy state directory"}, {"without"}, {"with"}});
  const std::string sessions = std::to_string(a.sessions);
  auto gapText = [](const GapResult& g) {
    return std::to_string(g.sent - g.relayed) + " of " + std::to_string(g.sent) + " (gap " + F(g.gapMs, 1) +
           " ms: stop " + F(g.stopMs, 1) + " ms, start to first relayed " + F(g.startMs, 1) + " ms)";
  };
  t.Row({"session open over gRPC, wall (" + std::to_string(a.opens) + " in a row)", F(off.wallUsPerOpen) + " µs",
         F(on.wallUsPerOpen) + " µs"});
  t.Row({"session open, proxy CPU", F(off.cpuUsPerOpen) + " µs", F(on.cpuUsPerOpen) + " µs"});
  t.Row({"per open, serving thread: hash the token, queue the row (in process)", "", F(store.queueUs, 2) + " µs"});
  t.Row({"per open, writer thread: one commit per row / " + std::to_string(a.opens) + " rows in one commit", "",
         F(store.commitUs) + " µs / " + F(store.batchUs, 2) + " µs"});
  t.Row({"start → \"restored\" line, 1 / " + sessions + " stored sessions", "",
         F(one.toRestoredLineMs) + " ms / " + F(many.toRestoredLineMs) + " ms"});
  t.Row({"restore as the proxy logs it, " + sessions + " sessions (restored " + std::to_string(many.restored) +
             ", dropped " + std::to_string(many.dropped) + ")",
         "", F(many.selfReported) + " ms"});
  t.Row({"start → first relayed datagram of a restored session, 1 / " + sessions + " stored", "",
         F(one.toFirstDatagramMs) + " ms / " + F(many.toFirstDatagramMs) + " ms"});
  t.Row({"proxy CPU from start to that datagram, 1 / " + sessions + " stored", "",
         F(one.cpuToFirstMs, 0) + " ms / " + F(many.cpuToFirstMs, 0) + " ms"});
  t.Row({"restart under traffic (SIGTERM, start at once; 1 datagram/ms), 1 session: lost", "", gapText(gap)});
  t.Row({"the same with " + sessions + " sessions kept", "", gapText(gapMany)});
  t.Row({"proxy CPU per relayed datagram (100 B, median of " + std::to_string(a.rounds) + ")",
         F(median(cpu.off), 2) + " µs",
         F(median(cpu.own), 2) + " µs (restored: " + F(median(cpu.restored), 2) + " µs)"});
  const std::string md = t.Text();
  std::printf("%s", md.c_str());
  if (!a.out.empty()) {
    std::filesystem::create_directories(a.out);
    quovel::test::WriteFile(a.out + "/restart.md", md);
    using bench::Json;
    const std::string js =
        Json::Object()
            .Set("opens", a.opens)
            .Set("open_wall_us", Json::Object().Set("without", off.wallUsPerOpen).Set("with", on.wallUsPerOpen))
            .Set("open_cpu_us", Json::Object().Set("without", off.cpuUsPerOpen).Set("with", on.cpuUsPerOpen))
            .Set("store_us_per_open", Json::Object()
                                          .Set("queue", store.queueUs)
                                          .Set("commit_each", store.commitUs)
                                          .Set("commit_batch", store.batchUs))
            .Set("restore", Json::Object()
                                .Set("stored", many.stored)
                                .Set("restored", many.restored)
                                .Set("dropped", many.dropped)
                                .Set("start_to_restored_line_ms", many.toRestoredLineMs)
                                .Set("self_reported_ms", many.selfReported)
                                .Set("start_to_first_datagram_ms", many.toFirstDatagramMs)
                                .Set("cpu_to_first_datagram_ms", many.cpuToFirstMs)
                                .Set("one_start_to_restored_line_ms", one.toRestoredLineMs)
                                .Set("one_start_to_first_datagram_ms", one.toFirstDatagramMs))
            .Set("restart_under_traffic", Json::Object()
                                              .Set("sent", gap.sent)
                                              .Set("relayed", gap.relayed)
                                              .Set("gap_ms", gap.gapMs)
                                              .Set("stop_ms", gap.stopMs)
                                              .Set("start_to_first_relayed_ms", gap.startMs))
            .Set("restart_under_traffic_many", Json::Object()
                                                   .Set("sessions", a.sessions)
                                                   .Set("sent", gapMany.sent)
                                                   .Set("relayed", gapMany.relayed)
                                                   .Set("gap_ms", gapMany.gapMs)
                                                   .Set("stop_ms", gapMany.stopMs)
                                                   .Set("start_to_first_relayed_ms", gapMany.startMs))
            .Set("cpu_per_datagram_us", Json::Object()
                                            .Set("without", Json::ArrayOf(cpu.off))
                                            .Set("with", Json::ArrayOf(cpu.own))
                                            .Set("restored", Json::ArrayOf(cpu.restored)))
            .Text();
    quovel::test::WriteFile(a.out + "/restart.json", js);
  }
  return status;
}
