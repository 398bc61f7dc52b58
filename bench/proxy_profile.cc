// Where quovel-proxy's time goes, per operation: a quovel-proxy under the
// proxy benchmark's load generator, phase by phase (open sessions, idle
// keepalives, paced datagrams spread over the sessions, a closed loop
// over them), and for each phase what it cost per operation: instructions
// (when the proxy runs under callgrind, each phase in a dump of its own),
// system calls and context switches (perf, when it can count them), CPU
// time of the proxy's threads (schedstat, nanoseconds) and memory.
//
// Instruction and system-call counts do not depend on what else runs on
// the machine, so this can be run while the machine is shared; the times
// it prints are then noise. See bench/README.md ("gRPC side: knobs tried").
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_proxy.h"
#include "bench/children.h"
#include "bench/grpc_fleet.h"
#include "bench/progress.h"
#include "bench/report.h"
#include "bench/udp_fleet.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_usage.h"

using namespace bench;
using quovel::test::ThreadStat;

namespace {

struct Options {
  std::string proxy = QUOVEL_PROXY_BIN;
  std::string transport = "grpc";
  uint64_t sessions = 500;
  std::set<std::string> phases = {"open", "idle", "paced", "spread"};
  double idleSeconds = 20;
  double pacedRate = 200;
  double pacedSeconds = 10;
  uint64_t spreadRoundTrips = 5000;
  int spreadWindow = 64;
  int openInflight = 64;
  double mixSeconds = 10;
  std::string wrapper;  // e.g. "valgrind --tool=callgrind --callgrind-out-file=DIR/cg.%p"
  bool perf = true;
  std::string out = ".";
  std::string host = "127.0.0.1";  // the proxy's --listen and --public-host
  // With --etcd: one etcd member of the benchmark's own, the profiled proxy
  // and a second instance (not profiled, on the next address) as a fleet,
  // so that the profiled one's fence follows its lease as in a fleet.
  bool etcd = false;
};

Options opt;

const char kUsage[] =
    "usage: proxy_profile [--transport=grpc|udp] [--sessions=N] [--phases=open,idle,paced,spread,mix]\n"
    "  [--idle-seconds=S] [--paced-rate=R] [--paced-seconds=S] [--spread-roundtrips=N]\n"
    "  [--spread-window=N] [--open-inflight=N] [--mix-seconds=S] [--perf=0|1] [--out=DIR]\n"
    "  [--wrapper='valgrind --tool=callgrind --callgrind-out-file=DIR/cg.%p'] [--proxy=BIN]\n"
    "  [--host=IPv4 (127.0.0.1)] [--etcd=0|1]\n";

bool Parse(int argc, char** argv) {
  Flags f(kUsage);
  f.String("proxy", &opt.proxy);
  f.Custom("transport", [](const std::string& v) {
    opt.transport = v;
    return v == "grpc" || v == "udp";
  });
  f.Uint("sessions", &opt.sessions);
  f.Custom("phases", [](const std::string& v) {
    auto p = SplitList(v);
    opt.phases = std::set<std::string>(p.begin(), p.end());
    return true;
  });
  f.Double("idle-seconds", &opt.idleSeconds);
  f.Double("paced-rate", &opt.pacedRate);
  f.Double("paced-seconds", &opt.pacedSeconds);
  f.Uint("spread-roundtrips", &opt.spreadRoundTrips);
  f.Int("spread-window", &opt.spreadWindow);
  f.Int("open-inflight", &opt.openInflight);
  f.Double("mix-seconds", &opt.mixSeconds);
  f.String("wrapper", &opt.wrapper);
  f.Custom("perf", [](const std::string& v) {
    opt.perf = v != "0";
    return true;
  });
  f.String("out", &opt.out);
  f.Custom("host", [](const std::string& v) {
    in_addr a;
    opt.host = v;
    return inet_pton(AF_INET, v.c_str(), &a) == 1;
  });
  f.Custom("etcd", [](const std::string& v) {
    opt.etcd = v != "0";
    return true;
  });
  return f.Parse(argc, argv);
}

// Run time of every live thread of pid, nanoseconds (schedstat).
long long RunNs(pid_t pid) {
  long long sum = 0;
  for (const auto& [name, t] : quovel::test::ThreadStats(pid)) sum += t.runNs;
  return sum;
}

bool Callgrind() { return opt.wrapper.find("callgrind") != std::string::npos; }

// callgrind_control waits until the running proxy has done what it asks.
void CallgrindControl(pid_t pid, const std::string& what) {
  std::string cmd = "callgrind_control " + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) Progress("callgrind_control %s failed", what.c_str());
}

// The newest callgrind dump's instruction total.
long long LastDumpInstructions(pid_t pid, std::string* file) {
  DIR* d = opendir(opt.out.c_str());
  if (!d) return -1;
  std::string prefix = "cg." + std::to_string(pid) + ".";
  int best = -1;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) != 0) continue;
    std::string rest = n.substr(prefix.size());
    size_t dash = rest.find('-');
    int k = std::atoi(rest.substr(0, dash).c_str());
    if (k > best) {
      best = k;
      *file = opt.out + "/" + n;
    }
  }
  closedir(d);
  if (best < 0) return -1;
  std::ifstream f(*file);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
      return std::atoll(line.substr(line.find(' ') + 1).c_str());
    }
  }
  return -1;
}

// perf stat counting system calls and context switches of pid until Stop.
class PerfCount {
 public:
  void Start(pid_t pid) {
    if (!opt.perf) return;
    file_ = opt.out + "/perf.tmp";
    std::string err;
    quovel::SpawnOptions so;
    so.stdinFromDevNull = true;
    so.stdoutFd = quovel::SpawnOptions::kDiscard;
    so.stderrFd = quovel::SpawnOptions::kDiscard;
    pid_ = bench::Start({"perf", "stat", "-x", ",", "-o", file_, "-e", "raw_syscalls:sys_enter,context-switches",
                         "-p", std::to_string(pid)},
                        so, &err);
    usleep(300000);  // until it is attached
  }
  // Counts: syscalls, context switches (-1 when unknown).
  void Stop(long long* sys, long long* cs) {
    *sys = *cs = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    WaitGone(pid_, 5000);
    pid_ = 0;
    std::ifstream f(file_);
    for (std::string line; std::getline(f, line);) {
      long long v = std::atoll(line.c_str());
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) *sys = v;
      if (line.find("context-switches") != std::string::npos) *cs = v;
    }
  }

 private:
  pid_t pid_ = 0;
  std::string file_;
};

struct Phase {
  std::string name;
  double ops = 0;      // operations the phase is divided by
  std::string unit;    // what one operation is
  long long instr = -1, sys = -1, cs = -1, runNs = 0;
  double cpuS = 0, wallS = 0;
  long rssBeforeKb = 0, rssAfterKb = 0;
  std::string dump;
};

std::vector<Phase> results;

class Measure {
 public:
  Measure(BenchProxy& p, std::string name) : p_(p) {
    ph_.name = std::move(name);
    long pss;
    p_.Memory(&ph_.rssBeforeKb, &pss);
    if (Callgrind()) CallgrindControl(p_.pid(), "-z");
    perf_.Start(p_.pid());
    run0_ = RunNs(p_.pid());
    threads0_ = quovel::test::ThreadStats(p_.pid());
    cpu0_ = p_.Cpu();
    t0_ = MonoNs();
  }
  void Done(double ops, const std::string& unit) {
    ph_.wallS = double(MonoNs() - t0_) / 1e9;
    ph_.cpuS = p_.Cpu() - cpu0_;
    ph_.runNs = RunNs(p_.pid()) - run0_;
    perf_.Stop(&ph_.sys, &ph_.cs);
    if (Callgrind()) {
      CallgrindControl(p_.pid(), "-d " + ph_.name);
      ph_.instr = LastDumpInstructions(p_.pid(), &ph_.dump);
    }
    usleep(200000);
    long pss;
    p_.Memory(&ph_.rssAfterKb, &pss);
    ph_.ops = ops;
    ph_.unit = unit;
    auto per = [&](double v) { return v < 0 || ops <= 0 ? NAN : v / ops; };
    Progress("%-8s %8.0f %-22s instr/op %10.0f  syscalls/op %6.2f  cs/op %6.2f  run us/op %7.2f  "
             "RSS %+.1f KiB/op  wall %.1f s  %s",
             ph_.name.c_str(), ops, unit.c_str(), per(double(ph_.instr)), per(double(ph_.sys)),
             per(double(ph_.cs)), per(double(ph_.runNs) / 1000), per(double(ph_.rssAfterKb - ph_.rssBeforeKb)),
             ph_.wallS, ph_.dump.c_str());
    for (auto& [name, t] : quovel::test::ThreadStats(p_.pid())) {
      const ThreadStat& b = threads0_[name];
      if (t.switches == b.switches) continue;
      Progress("    thread %-18s x%d  run us/op %7.2f  cs/op %6.2f", name.c_str(), t.count,
               per(double(t.runNs - b.runNs) / 1000), per(double(t.switches - b.switches)));
    }
    results.push_back(ph_);
  }

 private:
  BenchProxy& p_;
  Phase ph_;
  PerfCount perf_;
  long long run0_;
  std::map<std::string, ThreadStat> threads0_;
  double cpu0_;
  int64_t t0_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!Parse(argc, argv)) return 2;
  signal(SIGPIPE, SIG_IGN);
  BenchProxy p;
  BenchProxy::Config cfg;
  cfg.bin = opt.proxy;
  cfg.udp = opt.transport == "udp";
  cfg.grpc = opt.transport == "grpc";
  cfg.nofile = long(opt.sessions * 2 + 2048);
  cfg.log = opt.out + "/proxy-profile.log";
  cfg.wrapper = opt.wrapper;
  cfg.host = opt.host;
  cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy, opt.host);
  std::string err;
  std::unique_ptr<quovel::test::EtcdCluster> etcd;
  BenchProxy other;
  if (opt.etcd) {
    if (std::string e = quovel::test::EtcdCluster::Start({}, &etcd); !e.empty()) {
      std::fprintf(stderr, "etcd: %s\n", e.c_str());
      return 1;
    }
    auto fleetArgs = [&](const std::string& id) {
      return std::vector<std::string>{"--etcd", etcd->Endpoints(), "--etcd-lease-ttl", "2s",
                                      "--instance-id", id};
    };
    in_addr a;
    inet_pton(AF_INET, opt.host.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + 1);
    char next[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, next, sizeof next);
    BenchProxy::Config oc;
    oc.bin = opt.proxy;
    oc.host = next;
    oc.udp = true;
    oc.grpc = false;
    oc.log = opt.out + "/proxy-profile-other.log";
    oc.extraArgs = BenchProxy::BaseArgs(opt.proxy, next);
    for (auto& x : fleetArgs("other")) oc.extraArgs.push_back(x);
    if (!other.Start(oc, &err)) {
      std::fprintf(stderr, "second instance: %s\n", err.c_str());
      return 1;
    }
    for (auto& x : fleetArgs("profiled")) cfg.extraArgs.push_back(x);
  }
  if (!p.Start(cfg, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::unique_ptr<Fleet> f;
  if (cfg.udp) {
    sockaddr_in to = quovel::test::Loopback(p.UdpPort());
    inet_pton(AF_INET, opt.host.c_str(), &to.sin_addr);
    f = std::make_unique<UdpFleet>("udp", opt.sessions, std::vector<sockaddr_in>{to});
    if (!f->Start(&err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  } else {
    auto g = std::make_unique<GrpcFleet>("grpc", opt.sessions, p.GrpcPort(), 1, 1);
    if (!g->Start(&err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
    g->StartQueues();
    f = std::move(g);
  }
  usleep(500000);
  const size_t n = opt.sessions;
  const int timeout = Callgrind() ? 120000 : 30000;
  {
    // Always: the other phases need the sessions.
    Measure m(p, "open");
    OpenResult o = f->Open(n, opt.openInflight, false, timeout);
    RunResult a = f->Activate(0, n, 64, timeout);
    Progress("opened %zu, attached %zu, activated %llu", o.opened, o.attached, (unsigned long long)a.answered);
    m.Done(double(o.opened), "sessions opened");
  }
  if (opt.phases.count("idle")) {
    double interval = cfg.udp ? 10 : 5;
    Measure m(p, "idle");
    RunResult r = f->Keepalives(n, opt.idleSeconds, interval);
    // Over gRPC each connection also pings every 10 s.
    double pings = cfg.udp ? 0 : double(n) * r.seconds / 10;
    Progress("idle: %llu keepalive messages, about %.0f pings", (unsigned long long)r.keepalives, pings);
    m.Done(double(r.keepalives) + pings, cfg.udp ? "keepalive envelopes" : "keepalive msgs+pings");
  }
  if (opt.phases.count("paced")) {
    Measure m(p, "paced");
    RunResult r = f->Paced(0, n, opt.pacedRate, opt.pacedSeconds, 100);
    Progress("paced: sent %llu answered %llu, p50 %.1f us p99 %.1f us", (unsigned long long)r.sent,
             (unsigned long long)r.answered, r.PercentileUs(0.5), r.PercentileUs(0.99));
    m.Done(double(r.up + r.down), "datagrams relayed");
  }
  if (opt.phases.count("spread")) {
    Measure m(p, "spread");
    RunResult r = f->Closed(0, n, opt.spreadRoundTrips, 100, opt.spreadWindow);
    Progress("spread: answered %llu of %llu", (unsigned long long)r.answered, (unsigned long long)r.sent);
    m.Done(double(r.up + r.down), "datagrams relayed");
  }
  if (opt.phases.count("mix")) {
    Measure m(p, "mix");
    MixPlan plan;
    RunResult r = f->Mix(n, opt.mixSeconds, plan, 42);
    Progress("mix: keystrokes %llu answered %llu, p50 %.1f us p99 %.1f us", (unsigned long long)r.sent,
             (unsigned long long)r.answered, r.PercentileUs(0.5), r.PercentileUs(0.99));
    m.Done(double(r.up + r.down), "datagrams relayed");
  }
  f.reset();
  p.Stop();
  other.Stop();
  return 0;
}
