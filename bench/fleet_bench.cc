// The fleet benchmark (bench/README.md, "Fleet"): quovel-proxy instances
// sharing their sessions in etcd, each on a loopback address of its own as
// its public host (127.0.0.21, .22, ... or from --first-host) with one
// envelope port and one peer port (--peer-listen) for all and
// one public port range, under the proxy benchmark's generator (datagram
// quovel sides and Mosh clients, udp_fleet.h), the sessions taking the
// instances in turn.
//
//  1. The same instances without --etcd: opens per second, and the proxies'
//     CPU per relayed datagram under a closed loop of echoes.
//  2. One etcd member and the instances with --etcd: opens per second
//     across the fleet, the same closed loop, etcd's storage per session
//     (its database's size in use before and after, history compacted),
//     and its revisions per session and minute while the sessions relay
//     Mosh-like traffic.
//  3. kill -9 (or SIGSTOP, --takeover=stop: a machine that is gone) of one
//     instance, then for each of its sessions the time from the signal
//     until an echo sent to the session's public port comes back from its
//     quovel side through the survivor that claimed the address.
//
// Writes fleet_bench.json (every figure) and fleet_bench.md (the table
// with the targets) under --out.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_proxy.h"
#include "bench/children.h"
#include "bench/progress.h"
#include "bench/report.h"
#include "bench/udp_fleet.h"
#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "tests/support/etcd_cluster.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/prom_text.h"
#include "tests/support/run_program.h"
#include "tests/support/subreaper.h"

namespace {

using namespace bench;
using quovel::Err;

struct Options {
  bool smoke = false;
  std::string out = "fleet-bench-results";
  std::string proxy = QUOVEL_PROXY_BIN;
  size_t sessions = 10000;
  int instances = 3;
  int leaseTtl = 2;           // seconds (--etcd-lease-ttl)
  int openInflight = 256;     // session requests outstanding while opening
  size_t cpuSessions = 1000;  // the closed loop's sessions
  uint64_t cpuRoundTrips = 200000;
  double relaySeconds = 330;  // longer than the proxies' activity interval (5 minutes)
  double typing = 0.02;       // share of sessions typing at any time while they relay
  int probeMs = 100;          // between a Mosh client's echoes after the kill
  int takeoverLimitMs = 60000;
  uint32_t firstHost = (127u << 24) | 21;  // the first instance's address, host order
  bool stop = false;                       // SIGSTOP instead of kill -9
};
Options opt;

const char kUsage[] =
    "usage: fleet_bench [--smoke] [--out=DIR] [--proxy=BIN] [--sessions=N] [--instances=N]\n"
    "  [--lease-ttl=SECONDS] [--open-inflight=N] [--cpu-sessions=N] [--cpu-roundtrips=N]\n"
    "  [--relay-seconds=S] [--typing=F] [--probe-ms=MS] [--takeover-limit-ms=MS]\n"
    "  [--first-host=IPv4 (127.0.0.21)] [--takeover=kill|stop]\n";

bool ParseOptions(int argc, char** argv) {
  Flags f(kUsage);
  f.Preset("smoke", [] {
    opt.smoke = true;
    opt.sessions = 60;
    opt.cpuSessions = 30;
    opt.cpuRoundTrips = 2000;
    opt.relaySeconds = 2;
    opt.openInflight = 16;
    opt.takeoverLimitMs = 30000;
  });
  f.String("out", &opt.out);
  f.String("proxy", &opt.proxy);
  f.Custom("sessions", [](const std::string& v) {
    opt.sessions = size_t(std::atol(v.c_str()));
    return opt.sessions > 0 && opt.sessions <= 20000;
  });
  f.Int("instances", &opt.instances);
  f.Int("lease-ttl", &opt.leaseTtl);
  f.Int("open-inflight", &opt.openInflight);
  f.Custom("cpu-sessions", [](const std::string& v) {
    opt.cpuSessions = size_t(std::atol(v.c_str()));
    return opt.cpuSessions > 0;
  });
  f.Uint("cpu-roundtrips", &opt.cpuRoundTrips);
  f.Double("relay-seconds", &opt.relaySeconds);
  f.Double("typing", &opt.typing);
  f.Int("probe-ms", &opt.probeMs);
  f.Int("takeover-limit-ms", &opt.takeoverLimitMs);
  f.Custom("first-host", [](const std::string& v) {
    in_addr a;
    if (inet_pton(AF_INET, v.c_str(), &a) != 1) return false;
    opt.firstHost = ntohl(a.s_addr);
    return (opt.firstHost & 0xff) != 0 && (opt.firstHost & 0xff) + 9 < 255;
  });
  f.Custom("takeover", [](const std::string& v) {
    opt.stop = v == "stop";
    return v == "stop" || v == "kill";
  });
  if (!f.Parse(argc, argv)) return false;
  if (opt.instances < 2 || opt.instances > 9) {
    std::fprintf(stderr, "fleet_bench: --instances must be 2 to 9\n%s", kUsage);
    return false;
  }
  opt.cpuSessions = std::min(opt.cpuSessions, opt.sessions);
  return true;
}

in_addr HostAddr(int i) {
  in_addr a;
  a.s_addr = htonl(opt.firstHost + uint32_t(i));
  return a;
}
std::string Host(int i) {
  char b[INET_ADDRSTRLEN];
  in_addr a = HostAddr(i);
  return inet_ntop(AF_INET, &a, b, sizeof b);
}
const char* Signal() { return opt.stop ? "SIGSTOP" : "kill -9"; }

// The hard descriptor limit, which the proxies inherit.
rlim_t HardNofile() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_max;
}

// The instances, each listening for envelopes on its own address and the
// shared port.
struct Instances {
  std::vector<std::unique_ptr<BenchProxy>> px;
  std::vector<sockaddr_in> envelopes;

  bool Start(const std::string& etcd, int port, int peerPort, const std::string& logs, std::string* err) {
    for (int i = 0; i < opt.instances; ++i) {
      BenchProxy::Config cfg;
      cfg.bin = opt.proxy;
      cfg.host = Host(i);
      cfg.udpPort = port;
      // A survivor holds the lost instance's sessions beside its own: room
      // for every session of the fleet, and the proxy's own reserve.
      cfg.nofile = long(std::min<rlim_t>(rlim_t(opt.sessions) + 4096, HardNofile()));
      cfg.log = logs + "/proxy-" + Host(i) + (etcd.empty() ? "-plain" : "-etcd") + ".log";
      cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy, Host(i));
      cfg.extraArgs.insert(cfg.extraArgs.end(), {"--stats-interval", "0"});
      if (!etcd.empty()) {
        cfg.extraArgs.insert(cfg.extraArgs.end(),
                             {"--etcd", etcd, "--etcd-lease-ttl", std::to_string(opt.leaseTtl) + "s",
                              "--instance-id", "fleet-" + std::string(1, char('a' + i)), "--peer-listen",
                              Host(i) + ":" + std::to_string(peerPort)});
      }
      px.push_back(std::make_unique<BenchProxy>());
      if (!px.back()->Start(cfg, err)) return false;
      envelopes.push_back(quovel::test::Loopback(port));
      envelopes.back().sin_addr = HostAddr(i);
    }
    return true;
  }
  double Cpu() const {
    double c = 0;
    for (const auto& p : px)
      if (p->Alive()) c += p->Cpu();
    return c;
  }
  void Stop() {
    for (auto& p : px) p->Stop();
  }
};

// What one configuration (without or with etcd) did.
struct Run {
  std::string name;
  bool ran = false;
  std::string error;
  OpenResult open;       // the first round
  size_t firstRefused = 0;  // refusals in the first round
  size_t refusals = 0;      // in every round
  int openRounds = 0;       // rounds after the first
  size_t opened = 0;
  double openSeconds = NAN;  // every round, the waits included
  size_t activated = 0;
  RunResult cpuLoop;
  double cpuSeconds = NAN;
  double CpuPerDatagramUs() const {
    return cpuLoop.answered ? cpuSeconds * 1e6 / double(2 * cpuLoop.answered) : NAN;
  }
  double OpensPerSecond() const { return opened && openSeconds > 0 ? double(opened) / openSeconds : NAN; }
  double FirstRoundPerSecond() const {
    return open.opened && open.seconds > 0 ? double(open.opened) / open.seconds : NAN;
  }
};

// Opens the sessions, makes every Mosh client known to its proxy, and runs
// the closed loop of echoes on the first cpuSessions, with the proxies' CPU.
bool OpenAndMeasure(UdpFleet* fleet, const Instances& in, Run* r) {
  Progress("%s: opening %zu sessions over %d instances", r->name.c_str(), opt.sessions, opt.instances);
  // Refused sessions ask again after the retry hint (1 s), as quovel does,
  // ten times at most; the rate counts the whole time.
  const int64_t t0 = MonoNs();
  r->open = fleet->Open(opt.sessions, opt.openInflight, false, 20000);
  r->firstRefused = r->open.refused;
  for (OpenResult again = r->open; again.refused > 0 && r->openRounds < 10; ++r->openRounds) {
    Progress("%s: %zu refused (%s); asking again in 1 s", r->name.c_str(), again.refused, again.firstRefusal.c_str());
    usleep(1000000);
    again = fleet->Reopen(opt.openInflight, 20000);
    r->refusals += again.refused;
  }
  r->refusals += r->open.refused;
  r->openSeconds = double(MonoNs() - t0) / 1e9;
  size_t opened = 0;
  for (size_t i = 0; i < opt.sessions; ++i) opened += fleet->IsOpen(i) ? 1 : 0;
  r->opened = opened;
  Progress("%s: %zu opened in %.2f s (%zu refusals in all, %zu unanswered)", r->name.c_str(), opened,
           r->openSeconds, r->refusals, r->open.unanswered);
  if (opened != opt.sessions) {
    r->error = "only " + std::to_string(opened) + " of " + std::to_string(opt.sessions) + " sessions opened";
    return false;
  }
  RunResult act = fleet->Activate(0, opt.sessions, 256, 30000);
  r->activated = act.answered;
  if (act.answered != opt.sessions) {
    r->error = "only " + std::to_string(act.answered) + " sessions relayed their first echo";
    return false;
  }
  Progress("%s: closed loop of %llu echoes over %zu sessions", r->name.c_str(),
           (unsigned long long)opt.cpuRoundTrips, opt.cpuSessions);
  const double cpu0 = in.Cpu();
  r->cpuLoop = fleet->Closed(0, opt.cpuSessions, opt.cpuRoundTrips, 100, 16);
  r->cpuSeconds = in.Cpu() - cpu0;
  Progress("%s: %.2f µs proxy CPU per relayed datagram (%llu answered)", r->name.c_str(), r->CpuPerDatagramUs(),
           (unsigned long long)r->cpuLoop.answered);
  if (r->cpuLoop.answered == 0) {
    r->error = "the closed loop relayed nothing";
    return false;
  }
  return true;
}

// etcd's figures: its database's size in use and its revision.
struct EtcdFigures {
  double sizeBefore = NAN, sizeAfter = NAN, sizeAfterRaw = NAN;
  int64_t revOpened = 0, revRelayStart = 0, revRelayEnd = 0;
  double relaySeconds = NAN;
  RunResult relay;
  double BytesPerSession() const { return (sizeAfter - sizeBefore) / double(opt.sessions); }
  double WritesPerSessionMinute() const {
    return double(revRelayEnd - revRelayStart) / double(opt.sessions) / (relaySeconds / 60);
  }
};

double SizeInUse(quovel::test::EtcdProcess& m) {
  quovel::test::PromPage page;
  const std::string fault = quovel::test::ParsePromText(m.Metrics(), &page);
  auto it = page.samples.find("etcd_mvcc_db_total_size_in_use_in_bytes");
  if (it != page.samples.end()) return it->second;
  Progress("etcd's metrics page has no etcd_mvcc_db_total_size_in_use_in_bytes%s%s", fault.empty() ? "" : ": ",
           fault.c_str());
  return NAN;
}

int64_t Revision(quovel::proxy::EtcdClient* c) {
  quovel::proxy::EtcdRangeResult r;
  if (Err e = c->Range("/", quovel::proxy::EtcdPrefixEnd("/"), 1, 0, &r,
                       quovel::proxy::EtcdDeadlineIn(std::chrono::seconds(5)))) {
    Progress("etcd: %s", e.Text().c_str());
    return -1;
  }
  return r.revision;
}

// Drops etcd's history up to now (what periodic compaction does).
void Compact(quovel::test::EtcdProcess& m, quovel::proxy::EtcdClient* c, bool defrag) {
  const int64_t rev = Revision(c);
  if (rev > 0)
    quovel::test::RunProgram("/usr/bin/etcdctl",
                             {"--endpoints=" + m.Endpoint(), "compact", std::to_string(rev), "--physical"});
  if (defrag) quovel::test::RunProgram("/usr/bin/etcdctl", {"--endpoints=" + m.Endpoint(), "defrag"});
}

// The takeover: which instance was killed, and when its sessions came back.
struct Takeover {
  bool ran = false;
  std::string error;
  std::string claimer;  // the instance whose log says it claimed the address
  size_t sessions = 0;
  RunResult reach;
  RunResult others;  // an echo through each of the survivors' own sessions afterwards
  double Ms(double q) const {
    if (reach.reachNs.empty()) return NAN;
    size_t i = size_t(std::floor(q * double(reach.reachNs.size() - 1)));
    return double(reach.reachNs[std::min(i, reach.reachNs.size() - 1)]) / 1e6;
  }
};

void KillOne(UdpFleet* fleet, Instances* in, Takeover* t) {
  std::vector<uint32_t> lost, kept;
  for (size_t i = 0; i < opt.sessions; ++i) (i % size_t(opt.instances) == 0 ? lost : kept).push_back(uint32_t(i));
  t->sessions = lost.size();
  Progress("takeover: %s of the instance on %s (%zu sessions)", Signal(), Host(0).c_str(), lost.size());
  kill(in->px[0]->pid(), opt.stop ? SIGSTOP : SIGKILL);
  // A stopped instance stands for a machine that is gone, but on this
  // machine it still holds the lost address's ports: once a survivor has
  // claimed the address (where keepalived or a load balancer would move
  // it), it ends, and its sockets with it.
  std::atomic<bool> reached{false};
  std::thread mover;
  if (opt.stop) {
    mover = std::thread([in, &reached] {
      const int64_t end = MonoNs() + int64_t(opt.takeoverLimitMs) * 1000000;
      while (!reached.load() && MonoNs() < end) {
        for (int i = 1; i < opt.instances; ++i) {
          if (in->px[size_t(i)]->CountLines("claimed public address " + Host(0) + " ")) {
            kill(in->px[0]->pid(), SIGKILL);
            return;
          }
        }
        usleep(20000);
      }
      kill(in->px[0]->pid(), SIGKILL);
    });
  }
  t->reach = fleet->Reach(lost, opt.probeMs, opt.takeoverLimitMs);
  reached.store(true);
  if (mover.joinable()) mover.join();
  Progress("takeover: %llu of %zu sessions reached; p50 %.0f ms, p99 %.0f ms, max %.0f ms",
           (unsigned long long)t->reach.answered, lost.size(), t->Ms(0.5), t->Ms(0.99), t->Ms(1));
  for (int i = 1; i < opt.instances; ++i)
    if (in->px[size_t(i)]->CountLines("claimed public address " + Host(0))) t->claimer = Host(i);
  t->others = fleet->Reach(kept, 300, 20000);
  if (t->reach.answered != lost.size()) {
    t->error = std::to_string(lost.size() - t->reach.answered) + " of the lost instance's sessions never came back";
  } else if (t->others.answered != kept.size()) {
    t->error = std::to_string(kept.size() - t->others.answered) + " of the survivors' own sessions stopped relaying";
  } else {
    t->ran = true;
  }
}

std::string Ms(double v) { return F(v, 0) + " ms"; }

std::string Markdown(const Run& plain, const Run& fleet, const EtcdFigures& e, const Takeover& t,
                     const std::string& load) {
  MarkdownTable m({{"fleet of " + std::to_string(opt.instances) + ", " + std::to_string(opt.sessions) +
                        " sessions, lease TTL " + std::to_string(opt.leaseTtl) + " s"},
                   {"figure", true},
                   {"target"},
                   {"verdict"}});
  const bool haveT = !t.reach.reachNs.empty() && t.reach.answered == t.sessions;
  m.Row({std::string("takeover after ") + Signal() + ", p50 (" + std::to_string(t.sessions) + " sessions)", Ms(t.Ms(0.5)), "≤ 2,000 ms",
         Verdict(haveT, t.Ms(0.5) <= 2000)});
  m.Row({"takeover, p99", Ms(t.Ms(0.99)), "≤ 5,000 ms", Verdict(haveT, t.Ms(0.99) <= 5000)});
  m.Row({"takeover, first session / max", Ms(t.Ms(0)) + " / " + Ms(t.Ms(1)), "", ""});
  m.Row({"sessions that came back", std::to_string(t.reach.answered) + " of " + std::to_string(t.sessions),
         "all", Verdict(t.sessions > 0, t.reach.answered == t.sessions)});
  const double bytes = e.BytesPerSession();
  m.Row({"etcd storage per session (size in use, history compacted)", F(bytes, 0) + " B", "≤ 1,024 B",
         Verdict(std::isfinite(bytes), bytes <= 1024)});
  const double w = e.WritesPerSessionMinute();
  m.Row({"etcd writes (revisions) per session per minute while relaying, " + F(e.relaySeconds, 0) + " s",
         F(w, 4), "≤ 1", Verdict(std::isfinite(w), w <= 1)});
  m.Row({"opens/s across the fleet with etcd (refused ones asking again after 1 s, as quovel)",
         F(fleet.OpensPerSecond(), 0), "≥ 2,000",
         Verdict(std::isfinite(fleet.OpensPerSecond()), fleet.OpensPerSecond() >= 2000)});
  m.Row({"  first round: opens/s, refused with a retry hint", F(fleet.FirstRoundPerSecond(), 0) + ", " +
         std::to_string(fleet.firstRefused), "", ""});
  m.Row({"opens/s, same instances without etcd", F(plain.OpensPerSecond(), 0), "", ""});
  const double a = plain.CpuPerDatagramUs(), b = fleet.CpuPerDatagramUs();
  m.Row({"proxies' CPU per relayed datagram without etcd", F(a, 2) + " µs", "", ""});
  m.Row({"proxies' CPU per relayed datagram with etcd", F(b, 2) + " µs (" + F(b / a, 2) + "×)", "≤ 1.1× without",
         Verdict(std::isfinite(a) && std::isfinite(b), b <= 1.1 * a)});
  return m.Text() + "\nThe address was claimed by " + (t.claimer.empty() ? "(no log line seen)" : t.claimer) +
         ". Load average (1, 5, 15 min) " + load + "; " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " CPUs.\n";
}

Json RunJson(const Run& r) {
  return Json::Object()
      .Set("ran", r.ran)
      .Set("error", r.error)
      .Set("opened", r.opened)
      .Set("first_round_opened", r.open.opened)
      .Set("first_round_refused", r.firstRefused)
      .Set("first_round_seconds", r.open.seconds)
      .Set("first_round_opens_per_second", r.FirstRoundPerSecond())
      .Set("first_refusal", r.open.firstRefusal)
      .Set("refusals", r.refusals)
      .Set("rounds_after_first", r.openRounds)
      .Set("unanswered", r.open.unanswered)
      .Set("open_seconds", r.openSeconds)
      .Set("opens_per_second", r.OpensPerSecond())
      .Set("activated", r.activated)
      .Set("cpu_roundtrips_answered", r.cpuLoop.answered)
      .Set("cpu_seconds", r.cpuSeconds)
      .Set("cpu_per_datagram_us", r.CpuPerDatagramUs())
      .Set("cpu_loop_rtt_p50_us", r.cpuLoop.PercentileUs(0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) return 2;
  mkdir(opt.out.c_str(), 0755);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  quovel::test::BecomeSubreaper();
  KillAllOnSignals();
  const int64_t t0 = MonoNs();
  const std::string loadBefore = LoadAverage();
  Progress("load average before: %s", loadBefore.c_str());
  const int port = quovel::test::FreePort(SOCK_DGRAM);
  const int peerPort = quovel::test::FreePort(SOCK_STREAM);

  // 1. Without etcd.
  Run plain;
  plain.name = "without etcd";
  {
    Instances in;
    std::string err;
    if (!in.Start("", port, 0, opt.out, &err)) {
      plain.error = err;
    } else {
      UdpFleet f("plain", opt.sessions, in.envelopes);
      if (!f.Start(&err)) plain.error = err;
      else plain.ran = OpenAndMeasure(&f, in, &plain);
      f.StopLoop();
    }
    in.Stop();
  }
  if (!plain.error.empty()) Progress("without etcd: %s", plain.error.c_str());

  // 2. With etcd.
  Run withEtcd;
  withEtcd.name = "with etcd";
  EtcdFigures ef;
  Takeover take;
  std::unique_ptr<quovel::test::EtcdCluster> etcd;
  if (std::string e = quovel::test::EtcdCluster::Start({}, &etcd); !e.empty()) {
    withEtcd.error = "etcd: " + e;
  }
  std::unique_ptr<quovel::proxy::EtcdClient> client;
  if (etcd) {
    quovel::proxy::EtcdClientOptions co;
    if (Err e = quovel::proxy::ParseEtcdEndpoints(etcd->Endpoints(), &co.endpoints)) withEtcd.error = e.Text();
    else if (Err e2 = quovel::proxy::EtcdClient::Create(co, &client)) withEtcd.error = e2.Text();
  }
  if (client) {
    quovel::test::EtcdProcess& member = etcd->member(0);
    Compact(member, client.get(), true);
    ef.sizeBefore = SizeInUse(member);
    Instances in;
    std::string err;
    if (!in.Start(etcd->Endpoints(), port, peerPort, opt.out, &err)) {
      withEtcd.error = err;
    } else {
      UdpFleet f("fleet", opt.sessions, in.envelopes);
      if (!f.Start(&err)) {
        withEtcd.error = err;
      } else if (OpenAndMeasure(&f, in, &withEtcd)) {
        ef.revOpened = Revision(client.get());
        ef.sizeAfterRaw = SizeInUse(member);
        Compact(member, client.get(), false);
        ef.sizeAfter = SizeInUse(member);
        Progress("etcd: %.0f bytes in use before, %.0f after the opens (%.0f before compaction)", ef.sizeBefore,
                 ef.sizeAfter, ef.sizeAfterRaw);
        Progress("relaying Mosh-like traffic for %.0f s", opt.relaySeconds);
        ef.revRelayStart = Revision(client.get());
        const int64_t r0 = MonoNs();
        MixPlan plan;
        plan.typingShare = opt.typing;
        ef.relay = f.Mix(opt.sessions, opt.relaySeconds, plan, 7);
        ef.relaySeconds = double(MonoNs() - r0) / 1e9;
        ef.revRelayEnd = Revision(client.get());
        Progress("relay: %llu datagrams up, %llu down; %lld revisions", (unsigned long long)ef.relay.up,
                 (unsigned long long)ef.relay.down, (long long)(ef.revRelayEnd - ef.revRelayStart));
        withEtcd.ran = ef.relay.answered > 0 || ef.relay.down > 0;
        if (!withEtcd.ran) withEtcd.error = "nothing relayed while the sessions relayed";
        else KillOne(&f, &in, &take);
      }
      f.StopLoop();
    }
    in.Stop();
  }
  if (!withEtcd.error.empty()) Progress("with etcd: %s", withEtcd.error.c_str());
  if (!take.error.empty()) Progress("takeover: %s", take.error.c_str());

  const std::string load = "before " + loadBefore + ", after " + LoadAverage();
  const std::string table = Markdown(plain, withEtcd, ef, take, load);
  Json j = Json::Object();
  j.Set("sessions", opt.sessions)
      .Set("instances", opt.instances)
      .Set("lease_ttl_seconds", opt.leaseTtl)
      .Set("without_etcd", RunJson(plain))
      .Set("with_etcd", RunJson(withEtcd))
      .Set("etcd", Json::Object()
                       .Set("size_in_use_before", ef.sizeBefore)
                       .Set("size_in_use_after_uncompacted", ef.sizeAfterRaw)
                       .Set("size_in_use_after", ef.sizeAfter)
                       .Set("bytes_per_session", ef.BytesPerSession())
                       .Set("revision_after_opens", ef.revOpened)
                       .Set("relay_revisions", ef.revRelayEnd - ef.revRelayStart)
                       .Set("relay_seconds", ef.relaySeconds)
                       .Set("relay_datagrams", ef.relay.up + ef.relay.down)
                       .Set("writes_per_session_minute", ef.WritesPerSessionMinute()))
      .Set("takeover", Json::Object()
                           .Set("ran", take.ran)
                           .Set("error", take.error)
                           .Set("claimer", take.claimer)
                           .Set("signal", Signal())
                           .Set("sessions", take.sessions)
                           .Set("reached", take.reach.answered)
                           .Set("probe_ms", opt.probeMs)
                           .Set("min_ms", take.Ms(0))
                           .Set("p50_ms", take.Ms(0.5))
                           .Set("p99_ms", take.Ms(0.99))
                           .Set("max_ms", take.Ms(1))
                           .Set("survivors_sessions_reached", take.others.answered))
      .Set("load_average", load)
      .Set("table_markdown", table);
  quovel::test::WriteFile(opt.out + "/fleet_bench.md", table);
  quovel::test::WriteFile(opt.out + "/fleet_bench.json", j.Text());
  std::printf("%s", table.c_str());
  std::fflush(stdout);
  Progress("done in %.0f s; results in %s/fleet_bench.json, fleet_bench.md", double(MonoNs() - t0) / 1e9,
           opt.out.c_str());

  // Every step must have run.
  int rc = 0;
  for (const auto& [what, ok, why] : {std::tuple<std::string, bool, std::string>{"without etcd", plain.ran, plain.error},
                                      {"with etcd", withEtcd.ran, withEtcd.error},
                                      {"takeover", take.ran, take.error}}) {
    if (!ok) {
      std::fprintf(stderr, "FAIL: %s: %s\n", what.c_str(), why.c_str());
      rc = 1;
    }
  }
  std::fflush(stderr);
  client.reset();
  etcd.reset();
  KillAll();
  _exit(rc);
}
