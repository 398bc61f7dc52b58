// What etcd costs the proxy's etcd client on this machine: the figures a
// fleet of proxies is sized with (bench/README.md, "etcd").
//
// - latency of one call at a time: Put, a create-if-absent Txn, a Range of
//   one key;
// - create-if-absent Txns per second with N calls in flight (one client,
//   N threads), and etcd's CPU per Txn;
// - sessions per second when one Txn creates K of them (K compares "absent"
//   and K puts), with N such Txns in flight;
// - etcd's storage per session record (its database's size in use, before
//   and after M records of a typical size, each attached to a lease).
//
// - session opens per second through quovel-proxy --etcd (gRPC NewSession
//   from many threads at once, each answered once its record is in etcd),
//   the proxy's CPU per open, and how many opens share one transaction.
//
// It starts a one-member etcd of its own (on loopback, data in a temporary
// directory) and prints a markdown table.
//
//   etcd_bench [--seconds=S] [--sessions=M] [--record-bytes=B] [--smoke]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_usage.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "proxy/etcd_lease.h"
#include <grpcpp/grpcpp.h>

#include "proto/quovel.grpc.pb.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/proxy_process.h"
#include "tests/support/run_program.h"

namespace {

using namespace quovel::proxy;
using Clock = std::chrono::steady_clock;
using quovel::Err;

struct Config {
  double seconds = 3;        // length of each throughput run
  int sequential = 500;      // calls per latency run
  int sessions = 10000;      // records for the storage figure
  int recordBytes = 200;     // size of one session record's value
  std::vector<int> inFlight = {1, 8, 32, 128};
  std::vector<std::pair<int, int>> batches = {{16, 8}, {64, 4}, {100, 2}};  // K, N
  int openThreads = 32;      // NewSession calls in flight through the proxy
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "etcd_bench: %s\n", what.c_str());
  std::exit(1);
}

EtcdDeadline dl() { return EtcdDeadlineIn(std::chrono::seconds(5)); }

// A random session id as the proxy would make one.
std::string sessionId(std::mt19937_64& rng) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// A metric's value from a Prometheus text page; -1 when absent.
double metric(const std::string& page, const std::string& name) {
  size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atof(page.c_str() + at + name.size() + 2);
}

struct Row {
  std::string what;
  std::string value;
};
std::vector<Row> rows;

void add(const std::string& what, const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  rows.push_back({what, buf});
  std::fprintf(stderr, "[bench] %s: %s\n", what.c_str(), buf);
}

EtcdTxn createTxn(const std::vector<std::string>& keys, const std::string& value) {
  EtcdTxn t;
  for (const std::string& k : keys) {
    t.compare.push_back(EtcdCompare::Absent(k));
    t.onSuccess.push_back(EtcdOp::Put(k, value));
  }
  return t;
}

void latency(EtcdClient* c, const Config& cfg) {
  std::mt19937_64 rng(1);
  const std::string value(static_cast<size_t>(cfg.recordBytes), 'x');
  std::vector<double> put, txn, get;
  for (int i = 0; i < cfg.sequential; ++i) {
    std::string key = "/bench/lat/" + sessionId(rng);
    auto t0 = Clock::now();
    if (Err e = c->Put(key, value, 0, dl())) fail(e.Text());
    auto t1 = Clock::now();
    EtcdTxnResult r;
    if (Err e = c->Txn(createTxn({key + "/x"}, value), &r, dl())) fail(e.Text());
    auto t2 = Clock::now();
    EtcdKeyValue kv;
    bool found;
    if (Err e = c->Get(key, &kv, &found, dl())) fail(e.Text());
    auto t3 = Clock::now();
    put.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    txn.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    get.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  for (auto [name, v] : {std::pair<const char*, std::vector<double>*>{"Put", &put},
                         {"Txn create-if-absent", &txn},
                         {"Range (one key, linearizable)", &get}}) {
    add(std::string(name) + " latency p50 (ms)", "%.2f", percentile(*v, 0.5));
    add(std::string(name) + " latency p99 (ms)", "%.2f", percentile(*v, 0.99));
  }
}

// `threads` threads, each running Txns that create `perTxn` keys, for the
// configured time; returns keys created per second and etcd CPU seconds.
double throughput(EtcdClient* c, pid_t etcd, int threads, int perTxn, const Config& cfg,
                  double* cpuPerKeyUs) {
  std::atomic<long> created{0};
  std::atomic<bool> stop{false};
  const std::string value(static_cast<size_t>(cfg.recordBytes), 'x');
  double cpu0 = quovel::test::CpuSeconds(etcd);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 17);
      while (!stop) {
        std::vector<std::string> keys;
        for (int k = 0; k < perTxn; ++k) keys.push_back("/bench/s/" + sessionId(rng));
        EtcdTxnResult r;
        if (Err e = c->Txn(createTxn(keys, value), &r, dl())) fail(e.Text());
        if (r.succeeded) created += perTxn;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = quovel::test::CpuSeconds(etcd) - cpu0;
  *cpuPerKeyUs = created ? cpu / static_cast<double>(created) * 1e6 : 0;
  return static_cast<double>(created) / secs;
}

// Opens per second through the real proxy with --etcd: cfg.openThreads
// threads call NewSession one after another over one channel.
void proxyOpens(EtcdClient* c, const std::string& endpoints, const Config& cfg) {
  quovel::test::ProxyProcess p(QUOVEL_PROXY_BIN,
                               {"--grpc-listen=127.0.0.1:0", "--public-host=127.0.0.1",
                                "--etcd=" + endpoints, "--etcd-prefix=/bench-proxy/",
                                "--session-rate=0", "--max-sessions=0",
                                "--max-sessions-per-source=0", "--stats-interval=0",
                                "--public-ports=10000-31999"});
  auto m = p.WaitFor(R"(listening grpc (127\.0\.0\.1:\d+))", std::chrono::seconds(30));
  if (m.empty()) fail("quovel-proxy did not start:\n" + p.err());
  auto channel = grpc::CreateChannel(m[1], grpc::InsecureChannelCredentials());
  auto stub = quovel::proto::Quovel::NewStub(channel);
  EtcdRangeResult r0, r1;
  if (Err e = c->Range("/bench-proxy/", EtcdPrefixEnd("/bench-proxy/"), 1, 0, &r0, dl())) {
    fail(e.Text());
  }
  const int64_t maxOpens = 20000;  // the port range holds 22,000
  std::atomic<int64_t> opened{0}, refused{0};
  std::atomic<bool> stop{false};
  const double cpu0 = quovel::test::CpuSeconds(p.pid());
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < cfg.openThreads; ++i) {
    ts.emplace_back([&] {
      while (!stop.load() && opened.load() < maxOpens) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        quovel::proto::NewSessionRequest req;
        quovel::proto::NewSessionResponse resp;
        if (stub->NewSession(&ctx, req, &resp).ok()) {
          opened++;
        } else {
          refused++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = quovel::test::CpuSeconds(p.pid()) - cpu0;
  if (Err e = c->Range("/bench-proxy/", EtcdPrefixEnd("/bench-proxy/"), 1, 0, &r1, dl())) {
    fail(e.Text());
  }
  if (refused.load() > 0) {
    std::fprintf(stderr, "etcd_bench: %lld session requests refused by the proxy\n",
                 static_cast<long long>(refused.load()));
  }
  const double n = static_cast<double>(std::max<int64_t>(1, opened.load()));
  add("session opens/s through quovel-proxy --etcd, " + std::to_string(cfg.openThreads) +
          " NewSession calls in flight",
      "%.0f", n / secs);
  add("  proxy CPU per open (µs)", "%.0f", cpu * 1e6 / n);
  add("  opens per etcd transaction", "%.1f",
      n / static_cast<double>(std::max<int64_t>(1, r1.revision - r0.revision)));
  p.Stop(SIGTERM);
}

void storage(EtcdClient* c, quovel::test::EtcdProcess& etcd, const Config& cfg) {
  std::unique_ptr<EtcdLease> lease;
  if (Err e = EtcdLease::Grant(c, {}, dl(), &lease)) fail(e.Text());
  // Everything before is history that a compaction drops.
  int64_t rev = 0;
  if (Err e = c->Put("/bench/mark", "1", 0, dl(), &rev)) fail(e.Text());
  quovel::test::RunProgram("/usr/bin/etcdctl",
                           {"--endpoints=" + etcd.Endpoint(), "compact", std::to_string(rev),
                            "--physical"});
  quovel::test::RunProgram("/usr/bin/etcdctl", {"--endpoints=" + etcd.Endpoint(), "defrag"});
  double before = metric(etcd.Metrics(), "etcd_mvcc_db_total_size_in_use_in_bytes");
  std::mt19937_64 rng(99);
  const std::string value(static_cast<size_t>(cfg.recordBytes), 'x');
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 r(static_cast<uint64_t>(t) + 1000);
      while (next.fetch_add(1) < cfg.sessions) {
        if (Err e = c->Put("/quovel/sessions/" + sessionId(r), value, lease->Id(), dl())) {
          fail(e.Text());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  double after = metric(etcd.Metrics(), "etcd_mvcc_db_total_size_in_use_in_bytes");
  if (before < 0 || after < 0) {
    fail("etcd's /metrics has no etcd_mvcc_db_total_size_in_use_in_bytes");
  }
  add("etcd storage per session record of " + std::to_string(cfg.recordBytes) +
          " bytes + key, " + std::to_string(cfg.sessions) + " records (bytes)",
      "%.0f", (after - before) / cfg.sessions);
  if (quovel::Err e = lease->Revoke(dl())) {
    std::fprintf(stderr, "etcd_bench: revoking the lease: %s\n", e.Text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      cfg.seconds = 0.3;
      cfg.sequential = 20;
      cfg.sessions = 200;
      cfg.inFlight = {1, 8};
      cfg.batches = {{16, 2}};
      cfg.openThreads = 4;
    } else if (a.rfind("--seconds=", 0) == 0) {
      cfg.seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--sessions=", 0) == 0) {
      cfg.sessions = std::atoi(a.c_str() + 11);
    } else if (a.rfind("--record-bytes=", 0) == 0) {
      cfg.recordBytes = std::atoi(a.c_str() + 15);
    } else {
      fail("unknown argument " + a + " (--seconds=S --sessions=M --record-bytes=B --smoke)");
    }
  }

  std::unique_ptr<quovel::test::EtcdCluster> etcd;
  if (std::string e = quovel::test::EtcdCluster::Start({}, &etcd); !e.empty()) fail(e);
  quovel::test::EtcdProcess& member = etcd->member(0);
  EtcdClientOptions opts;
  if (Err e = ParseEtcdEndpoints(etcd->Endpoints(), &opts.endpoints)) fail(e.Text());
  std::unique_ptr<EtcdClient> client;
  if (Err e = EtcdClient::Create(opts, &client)) fail(e.Text());

  latency(client.get(), cfg);
  for (int n : cfg.inFlight) {
    double cpuUs = 0;
    double rate = throughput(client.get(), member.pid(), n, 1, cfg, &cpuUs);
    add("create-if-absent Txns/s, " + std::to_string(n) + " in flight", "%.0f", rate);
    add("  etcd CPU per Txn (µs), " + std::to_string(n) + " in flight", "%.0f", cpuUs);
  }
  for (auto [k, n] : cfg.batches) {
    double cpuUs = 0;
    double rate = throughput(client.get(), member.pid(), n, k, cfg, &cpuUs);
    add("sessions/s, " + std::to_string(k) + " per Txn, " + std::to_string(n) + " Txns in flight",
        "%.0f", rate);
    add("  etcd CPU per session (µs), " + std::to_string(k) + " per Txn", "%.0f", cpuUs);
  }
  storage(client.get(), member, cfg);
  proxyOpens(client.get(), etcd->Endpoints(), cfg);

  std::printf("| etcd 3.4 (one member, this machine) | |\n|---|---|\n");
  for (const Row& r : rows) std::printf("| %s | %s |\n", r.what.c_str(), r.value.c_str());
  std::fflush(stdout);
  client.reset();
  etcd.reset();
  std::_Exit(0);
}
