// The proxy benchmark: a real quovel-proxy process under a load generator
// that plays N quovel sides and N Mosh clients, over the datagram
// transport and over gRPC, beside the floor relay (and the direct path)
// under the same load in the same run; then quovel itself through the real
// proxy beside quovel with the relay benchmark's in-process proxy role.
// See bench/README.md.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/attach_clients.h"
#include "bench/bench_proxy.h"
#include "bench/children.h"
#include "bench/fleet.h"
#include "bench/grpc_fleet.h"
#include "bench/load.h"
#include "bench/progress.h"
#include "bench/proxy_roles.h"
#include "bench/quovel_launch.h"
#include "bench/report.h"
#include "bench/udp_fleet.h"
#include "proxy/fd_limit.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/subreaper.h"

using namespace bench;
using quovel::test::CpuSeconds;
using quovel::test::ReadFile;
using quovel::test::UdpDrops;
using quovel::test::WriteFile;

namespace {

// ------------------------------------------------------------------ options

struct Options {
  bool smoke = false;
  std::string out = ".";
  std::string proxy = QUOVEL_PROXY_BIN;
  std::string quovel = QUOVEL_BIN;
  std::string fakebin = BENCH_FAKEBIN;
  std::string floor = BENCH_FLOOR_BIN;
  std::vector<std::string> transports = {"udp", "grpc"};
  std::vector<size_t> steps = {100, 1000, 10000};  // concurrent sessions; the last is the most
  // Round trips per payload size, cut into kRounds slices where the path takes turns with another:
  // 100,000 become four slices of 25,000, or 50,000 datagrams a slice, since a round trip is two.
  uint64_t cpuRoundTrips = 100000;
  int window = 16;        // closed loop, one session
  int spreadWindow = 64;  // closed loop over the second step's sessions
  double latencyRate = 1000;
  double latencySeconds = 10;
  double idleSeconds = 30;
  double mixSeconds = 30;
  double typingShare = 0.05;
  int openInflight = 64;
  int growthExtra = 2048;  // descriptors beyond what the last step needs
  int grpcPerConnection = 1;
  int grpcQueues = 1;
  // A subset of kQuovelPaths. The two UDP paths run when asked for by flag or in smoke mode; an
  // empty set skips QuovelPhases.
  std::set<std::string> quovelPaths = {"direct", "quovel-grpc-role", "quovel-grpc-proxy"};
  std::set<std::string> phases = {"growth", "scale", "attach"};
  std::vector<size_t> attachSteps = {1, 1000};  // sessions per client kind in the attach phase
  std::string proxyWrapper;  // profiling: e.g. "valgrind --tool=callgrind"
  double rateSeconds = 2;
  int rateTrials = 8;
  double rateStart = 2000;
};

// The order here is the order in which the paths start and appear in the report. Code elsewhere
// reads the names: "grpc" and "-proxy" inside a name choose transport and proxy, and the report
// cuts the seven characters of "quovel-" from gRPC names, so a new path has to keep this pattern.
const std::vector<std::string> kQuovelPaths = {"direct", "quovel-udp-role", "quovel-udp-proxy", "quovel-grpc-role",
                                               "quovel-grpc-proxy"};

const char kUsage[] =
    "usage: proxy_bench [--smoke] [--out=DIR] [--proxy=BIN] [--quovel=BIN] [--transports=udp,grpc]\n"
    "  [--sessions=100,1000,10000] [--cpu-roundtrips=N] [--window=N] [--spread-window=N]\n"
    "  [--latency-rate=R] [--latency-seconds=S] [--idle-seconds=S] [--mix-seconds=S] [--typing=F]\n"
    "  [--open-inflight=N] [--growth-extra=N] [--grpc-per-connection=N] [--grpc-queues=N]\n"
    "  [--phases=growth,scale,attach] [--attach-sessions=1,1000] [--proxy-wrapper='valgrind --tool=callgrind'] (profiling)\n"
    "  [--quovel-paths=direct,quovel-grpc-role,quovel-grpc-proxy,quovel-udp-role,quovel-udp-proxy|none]\n"
    "  [--rate-seconds=S] [--rate-trials=N] [--rate-start=R] [--fakebin=DIR] [--floor=BIN]\n";

// Binds the flags to fields of *o, partly through lambdas that hold the pointer, so o must live
// until Parse returns. Lists are checked here, in the custom parsers, and a bad element makes the
// parser return false; main exits with 2 when the whole parse fails.
bool ParseOptions(int argc, char** argv, Options* o) {
  Flags f(kUsage);
  f.Preset("smoke", [o] {  // the fast mode's defaults
    o->smoke = true;
    o->steps = {10, 50, 100};
    o->attachSteps = {1, 20};
    o->cpuRoundTrips = 2000;
    o->spreadWindow = 16;
    o->latencyRate = 200;
    o->latencySeconds = 1;
    o->idleSeconds = 1;
    o->mixSeconds = 2;
    o->typingShare = 0.2;
    o->openInflight = 32;
    o->growthExtra = 256;
    o->rateSeconds = 0.25;
    o->rateTrials = 2;
    o->rateStart = 1000;
    o->quovelPaths = {"direct", "quovel-grpc-role", "quovel-grpc-proxy", "quovel-udp-role", "quovel-udp-proxy"};
  });
  f.String("out", &o->out);
  f.String("proxy", &o->proxy);
  f.String("quovel", &o->quovel);
  f.String("fakebin", &o->fakebin);
  f.String("floor", &o->floor);
  f.Custom("transports", [o](const std::string& v) {
    o->transports = SplitList(v);
    for (const auto& t : o->transports)
      if (t != "udp" && t != "grpc") return false;
    return true;
  });
  f.Custom("sessions", [o](const std::string& v) {
    o->steps.clear();
    for (const auto& s : SplitList(v)) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(s.c_str(), &end, 10);
      // A leftover character means the text is not a plain number. The minus sign needs its own
      // test because strtoull accepts it and wraps, turning -1 into the largest value.
      if (*end || s[0] == '-') return false;
      o->steps.push_back(size_t(n));
    }
    // Later code takes back() as the largest step and opens sessions cumulatively, so the list
    // must ascend. With the first value above zero, the order makes the rest nonzero as well.
    // Equal neighbours pass here and are merged in StepsOf.
    return !o->steps.empty() && std::is_sorted(o->steps.begin(), o->steps.end()) && o->steps[0] != 0;
  });
  f.Custom("attach-sessions", [o](const std::string& v) {
    o->attachSteps.clear();
    for (const auto& s : SplitList(v)) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(s.c_str(), &end, 10);
      // Zero would leave nothing to measure or divide by. Since the attach phase opens twice this
      // number, 20,000 here means 40,000 sessions on one proxy. The order is free, as a step
      // starts a proxy of its own.
      if (*end || s[0] == '-' || n == 0 || n > 20000) return false;
      o->attachSteps.push_back(size_t(n));
    }
    return !o->attachSteps.empty();
  });
  f.Custom("phases", [o](const std::string& v) {
    o->phases.clear();
    for (const auto& p : SplitList(v)) {
      if (p != "growth" && p != "scale" && p != "attach") return false;
      o->phases.insert(p);
    }
    return true;
  });
  f.String("proxy-wrapper", &o->proxyWrapper);
  f.Uint("cpu-roundtrips", &o->cpuRoundTrips);
  f.Int("window", &o->window);
  f.Int("spread-window", &o->spreadWindow);
  f.Double("latency-rate", &o->latencyRate);
  f.Double("latency-seconds", &o->latencySeconds);
  f.Double("idle-seconds", &o->idleSeconds);
  f.Double("mix-seconds", &o->mixSeconds);
  f.Double("typing", &o->typingShare);
  f.Int("open-inflight", &o->openInflight);
  f.Int("growth-extra", &o->growthExtra);
  f.Int("grpc-per-connection", &o->grpcPerConnection);
  f.Int("grpc-queues", &o->grpcQueues);
  f.Double("rate-seconds", &o->rateSeconds);
  f.Int("rate-trials", &o->rateTrials);
  f.Double("rate-start", &o->rateStart);
  f.Custom("quovel-paths", [o](const std::string& v) {
    o->quovelPaths.clear();
    for (const auto& p : SplitList(v)) {
      if (p == "none") continue;
      if (std::find(kQuovelPaths.begin(), kQuovelPaths.end(), p) == kQuovelPaths.end()) return false;
      o->quovelPaths.insert(p);
    }
    return true;
  });
  return f.Parse(argc, argv);
}

// Filled by main before the first phase starts, then read by the phases and the report; after
// parsing, main changes only out, to its absolute form.
Options opt;

// ------------------------------------------------------------------ results

// Every phase of every path must have carried data.
struct PhaseMark {
  std::string path, phase;
  uint64_t relayed;
};
std::vector<PhaseMark> marks;

// Records a phase even when nothing got through. Measuring goes on after a zero, so the other
// results still reach the report; the exit code is decided later in main.
void Mark(const std::string& path, const std::string& phase, uint64_t relayed) {
  marks.push_back({path, phase, relayed});
  if (!relayed) Progress("%s: nothing relayed in phase %s", path.c_str(), phase.c_str());
}

// CPU time and datagrams summed over several slices, so the quotient weighs long slices more than
// short ones. A datagram is counted once per direction: 25,000 round trips make 50,000, and 0.1 s
// of CPU over them is 2 µs. Without datagrams the figure is NAN, not a perfect zero, so that no
// verdict is drawn from it.
struct CpuFigure {
  double cpuSeconds = 0, genSeconds = 0, wallSeconds = 0;
  uint64_t datagrams = 0, roundTrips = 0;
  double Us() const { return datagrams ? cpuSeconds * 1e6 / double(datagrams) : NAN; }
  double GenUs() const { return datagrams ? genSeconds * 1e6 / double(datagrams) : NAN; }
};

struct MemStep {
  size_t sessions = 0;
  double openSeconds = NAN, openCpu = NAN, openGenCpu = NAN;  // opening this step's new sessions
  long rssKb = -1, pssKb = -1;
  int fds = -1, threads = -1;
  double activateSeconds = NAN;
  size_t active = 0;
};

struct Growth {
  long limit = 0;
  OpenResult open;
  double openCpu = NAN, openGenCpu = NAN;  // seconds, over the whole open
  double cpuAtLimitPct = NAN;              // % of a core, idle at the limit
  size_t relaysAfter = 0, checked = 0;
  bool alive = false;
  size_t emfileLines = 0;
  int fds = -1;
  std::string stoppedBy;
  bool pass = false;
  std::map<std::string, uint64_t> counters;
};

// What one transport yielded, filled first by GrowthPhase and then by ScalePhases. ran turns true
// at the very end of the scale phases, or in main when those were not asked for; until then the
// report's FindT ignores the transport, while main prints error.
struct TransportResult {
  std::string name;
  bool ran = false;
  std::string error;
  CpuFigure cpu1[2];     // one session, 100 B and 1200 B
  CpuFigure cpuSpread;   // the second step's sessions in turn, 100 B
  size_t spreadSessions = 0;
  std::vector<size_t> stepSessions;
  Growth growth;         // also the open rate
  long nofile = 0;       // the scale proxy's descriptor limit
  MemStep start;         // no session yet
  std::vector<MemStep> steps;
  double idlePct = NAN, idleSeconds = NAN;
  uint64_t keepalives = 0;
  size_t idleSessions = 0, activeAfterIdle = 0;
  // Pooled over the slices: sent, answered and the sorted round-trip times are filled, the other
  // fields keep their defaults. The datagram count is in latCpu.
  RunResult lat;
  CpuFigure latCpu;  // the proxy's CPU over the latency slices
  size_t latSessions = 0;
  RunResult mix;
  size_t mixSessions = 0;
  double mixCpuPct = NAN, mixGenPct = NAN;
  size_t connections = 0;
  std::map<std::string, uint64_t> counters;
  // Datagrams the kernel dropped at the proxy's and at the generator's
  // sockets, by phase.
  std::map<std::string, long long> proxyDrops, generatorDrops;
};

// Counts the kernel's drops at both ends over a phase.
class DropWatch {
 public:
  // Reads both counters at construction, so an object is made right before the phase it covers.
  // Record stores the growth since then under the phase name, which the report later uses as its
  // key; a second Record with the same name replaces the first.
  DropWatch(pid_t proxy) : proxy_(proxy), p0_(UdpDrops(proxy)), g0_(UdpDrops(getpid())) {}
  void Record(TransportResult* tr, const std::string& phase) const {
    tr->proxyDrops[phase] = UdpDrops(proxy_) - p0_;
    tr->generatorDrops[phase] = UdpDrops(getpid()) - g0_;
  }

 private:
  pid_t proxy_;
  long long p0_, g0_;
};

// Figures of a comparison path, index 0 for 100 B and 1 for 1200 B. They are shared by the
// transports: ScalePhases adds to them for UDP and again for gRPC, so rtt is unsorted until main
// sorts it after the last transport.
struct Baseline {
  CpuFigure cpu[2];
  CpuFigure pacedCpu;  // at the latency rate: a wake-up per datagram
  std::vector<uint32_t> rtt;  // at the latency rate, pooled
  uint64_t sent = 0, answered = 0;
};

// Mosh clients attached over MoshClient.Attach streams beside Mosh clients
// that send UDP to the public port, on one proxy (quovel sides over the
// datagram transport): n sessions of each kind.
struct AttachStep {
  size_t sessions = 0;
  bool ran = false;
  std::string error;
  AttachClients::Result attach;
  // [0] UDP clients, [1] attached clients.
  CpuFigure cpu[2];     // closed loop, 100 B
  CpuFigure paced[2];   // the proxy's CPU over the latency slices
  RunResult lat[2];     // paced at the latency rate, pooled
  MemStep none, streams;  // before and after attaching the streams
  size_t endedEarly = 0;  // streams that ended before the cancel
  std::map<std::string, uint64_t> counters;
};

// One way from the generator to the echo and back. The CPU seconds belong to the latency slices
// alone, as the rate search is not measured for CPU. rate stays empty for the direct path.
struct QuovelPath {
  std::string name;
  bool ran = false;
  std::string error;
  std::vector<uint32_t> rtt;
  uint64_t sent = 0, received = 0;
  double quovelCpu = 0, proxyCpu = 0;
  RateSearch rate;
  bool cleanExit = false;
  double connectMs = NAN;
};

// v must be sorted. The index is rounded down: with 1,000 samples and q = 0.99, 0.99 × 999 =
// 989.01 picks index 989. The result is in microseconds; without samples it is NAN. The min keeps
// a q above 1 inside the vector.
double Pct(const std::vector<uint32_t>& v, double q) {
  if (v.empty()) return NAN;
  size_t i = size_t(std::floor(q * double(v.size() - 1)));
  return v[std::min(i, v.size() - 1)] / 1000.0;
}

// ------------------------------------------------------------------ baselines

struct Baselines {
  std::unique_ptr<RawFleet> direct, floor;
  pid_t floorPid = 0;
  Baseline directRes, floorRes;
};

// Brings up the two comparison paths: a fleet that reaches its own echo directly, and one that
// goes through the floor relay process. On failure main kills the children and exits, so nothing
// is undone here.
bool StartBaselines(Baselines* b, std::string* err) {
  b->direct = std::make_unique<RawFleet>("direct");
  if (!b->direct->Start(err) || !b->direct->Bind(err)) return false;
  b->direct->Open(1, 1, false, 0);

  b->floor = std::make_unique<RawFleet>("floor");
  if (!b->floor->Start(err) || !b->floor->Bind(err)) return false;
  // The port is chosen here because both sides need it: the relay gets it as an argument to listen
  // on, and the fleet is pointed at it by SetTarget before its session opens.
  int listen = quovel::test::FreePort(SOCK_DGRAM);
  // In a session of its own, as the proxy and quovel's child run.
  quovel::SpawnOptions so;
  so.env = quovel::EnvironWith({"QUOVEL_BENCH_OWNER=" + std::to_string(getpid())});
  so.newSession = true;
  so.stdinFromDevNull = true;
  so.stdoutFd = quovel::SpawnOptions::kDiscard;
  b->floorPid = Start({opt.floor, std::to_string(listen), std::to_string(b->floor->EchoPort())}, so, err);
  if (b->floorPid < 0) return false;
  b->floor->SetTarget(listen);
  b->floor->Open(1, 1, false, 0);
  for (auto* f : {b->direct.get(), b->floor.get()}) {
    RunResult r = f->Activate(0, 1, 1, 3000);
    if (!r.answered) {
      *err = f->name() + ": no echo came back";
      return false;
    }
    f->Closed(0, 1, opt.smoke ? 200 : 2000, 100, opt.window);  // warm-up
  }
  return true;
}

// The CPU per datagram of `pid` over a closed loop, added to *fig.
void CpuSlice(Fleet* f, pid_t pid, size_t a, size_t b, uint64_t n, size_t payload, int window, CpuFigure* fig,
              const std::string& phase) {
  // The two CPU readings enclose the closed loop alone, and this process is read next to pid to
  // show what the generator itself used. Results are added, so callers pass the same fig round
  // after round. Up and down are both counted, because the measured process handles a datagram in
  // each direction.
  double c0 = CpuSeconds(pid), g0 = CpuSeconds(getpid());
  RunResult r = f->Closed(a, b, n, payload, window);
  double c1 = CpuSeconds(pid), g1 = CpuSeconds(getpid());
  fig->cpuSeconds += c1 - c0;
  fig->genSeconds += g1 - g0;
  fig->wallSeconds += r.seconds;
  fig->datagrams += r.up + r.down;
  fig->roundTrips += r.answered;
  Mark(f->name(), phase, r.answered);
}

constexpr int kRounds = 4;  // the paths take turns, so a change in the machine's load weighs on all alike

// ------------------------------------------------------------------ proxy phases

std::unique_ptr<Fleet> NewFleet(const std::string& transport, size_t capacity, const BenchProxy& p,
                                std::string* err) {
  // Returns a started fleet, or null with *err set. capacity bounds the sessions it can hold. The
  // gRPC fleet needs StartQueues after a successful Start, a call made through the concrete type
  // before the pointer moves to the base.
  std::unique_ptr<Fleet> f;
  if (transport == "udp") {
    f = std::make_unique<UdpFleet>("proxy-udp", capacity, p.UdpPort());
    if (!f->Start(err)) return nullptr;
  } else {
    auto g = std::make_unique<GrpcFleet>("proxy-grpc", capacity, p.GrpcPort(), opt.grpcPerConnection, opt.grpcQueues);
    if (!g->Start(err)) return nullptr;
    g->StartQueues();
    f = std::move(g);
  }
  return f;
}

// Descriptors a session costs the proxy: its public port, and over gRPC
// its connection.
int FdsPerSession(const std::string& transport) {
  // One gRPC session per connection costs 2, so 10,000 sessions need 20,000 descriptors against
  // 10,000 over UDP. When sessions share connections, the port alone is counted.
  return transport == "grpc" && opt.grpcPerConnection == 1 ? 2 : 1;
}

// The hard descriptor limit, which the proxy inherits: only a process with
// CAP_SYS_RESOURCE may raise it.
rlim_t HardNofile() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_max;
}

// Descriptors the proxy can spend on sessions under a limit: it keeps a
// reserve free (proxy/fd_limit.h) and needs some of its own.
size_t UsableFds(rlim_t limit) {
  // The hard limit can be RLIM_INFINITY, which as a long would be negative, so it is cut to
  // 16,777,216 first. 64 stands for the proxy's own descriptors. With a reserve of 100, for
  // example, a limit of 4,096 leaves 3,932; a limit too small for the reserve gives 0, not a huge
  // unsigned number.
  long l = long(std::min<rlim_t>(limit, 1u << 24));
  return size_t(std::max(0L, l - quovel::proxy::FdReserve(l) - 64));
}

// The steps of a transport: the asked-for ones, the last cut to what the
// hard descriptor limit lets the proxy hold (in thousands).
std::vector<size_t> StepsOf(const std::string& transport) {
  // Sessions that fit, rounded down to full thousands from 1,000 on. With 19,900 usable
  // descriptors and 2 per gRPC session, 9,950 fit and become 9,000, so steps of 100, 1,000 and
  // 10,000 turn into 100, 1,000 and 9,000.
  size_t fit = UsableFds(HardNofile()) / size_t(FdsPerSession(transport));
  if (fit >= 1000) fit = fit / 1000 * 1000;
  std::vector<size_t> steps;
  for (size_t n : opt.steps) {
    n = std::min(n, fit);
    // Steps that the cut made equal are dropped, which keeps the list strictly ascending: if 1,000
    // fit, 1,000 and 10,000 leave one 1,000. The first step is kept regardless, so callers may use
    // back().
    if (steps.empty() || n > steps.back()) steps.push_back(n);
  }
  return steps;
}

std::string ProxyLog(const std::string& transport, const std::string& group) {
  return opt.out + "/proxy-" + transport + "-" + group + ".log";
}

// Opens sessions as fast as they are answered until the proxy refuses
// one; the proxy's descriptor limit leaves room for the last step and
// `growthExtra` more.
void GrowthPhase(const std::string& transport, TransportResult* tr) {
  // Runs on a proxy of its own. Order matters: open until refused, read descriptors and idle CPU
  // while the sessions are still held, check that they relay, then close them and stop the proxy.
  // The verdict combines these readings at the end. If the proxy or the fleet does not start,
  // error is set and main skips the scale phases.
  Growth& g = tr->growth;
  size_t most = StepsOf(transport).back();
  // A limit whose usable part (what the reserve leaves) holds the last step
  // and growthExtra more.
  const rlim_t need = rlim_t(most) * rlim_t(FdsPerSession(transport)) + rlim_t(opt.growthExtra);
  // Starts at the bare need and climbs in steps of 256 until the usable part covers it or the hard
  // limit is reached. 10,000 UDP sessions and 2,048 extra need 12,048; as at least 64 descriptors
  // are set aside, the loop goes to 12,304 or higher if the hard limit allows it.
  rlim_t limit = need;
  while (limit < HardNofile() && UsableFds(limit) < need) limit += 256;
  // The last step of 256 may pass the hard limit, which the proxy could not get, so the smaller
  // value counts.
  g.limit = long(std::min<rlim_t>(limit, HardNofile()));
  BenchProxy p;
  BenchProxy::Config cfg;
  cfg.bin = opt.proxy;
  cfg.udp = transport == "udp";
  cfg.grpc = transport == "grpc";
  cfg.nofile = g.limit;
  cfg.log = ProxyLog(transport, "growth");
  cfg.wrapper = opt.proxyWrapper;
  cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy);
  std::string err;
  if (!p.Start(cfg, &err)) {
    tr->error = err;
    return;
  }
  size_t capacity = size_t(g.limit) + 64;  // more sessions than it can hold
  std::unique_ptr<Fleet> f = NewFleet(transport, capacity, p, &err);
  if (!f) {
    tr->error = err;
    return;
  }
  Progress("%s: opening sessions until the proxy refuses (RLIMIT_NOFILE %ld)", transport.c_str(), g.limit);
  double c0 = p.Cpu(), g0 = CpuSeconds(getpid());
  DropWatch dw(p.pid());
  // g.open also supplies the report's time to reach the last step: SecondsTo(most) is read from
  // this one uninterrupted open, not from the scale phases.
  g.open = f->Open(capacity, opt.openInflight, /*stopAtRefusal=*/true, transport == "udp" ? 10000 : 15000);
  dw.Record(tr, "open until refused");
  g.openCpu = p.Cpu() - c0;
  g.openGenCpu = CpuSeconds(getpid()) - g0;
  Progress("  %zu opened, %zu refused, %zu unanswered; %zu sessions in %.2f s; proxy CPU %.1f us per session, "
           "generator %.1f us; first refusal: %s",
           g.open.opened, g.open.refused, g.open.unanswered, most, g.open.SecondsTo(most),
           g.openCpu * 1e6 / double(std::max<size_t>(g.open.opened, 1)),
           g.openGenCpu * 1e6 / double(std::max<size_t>(g.open.opened, 1)), g.open.firstRefusal.c_str());
  Mark(f->name(), "open", g.open.opened);
  g.fds = p.Descriptors();
  g.alive = p.Alive();
  // Out of descriptors, the proxy must not spin.
  double l0 = p.Cpu();
  // The pause is timed by the clock and not taken from the usleep argument, as a sleep can
  // overrun. 0.02 s of CPU over 2 s makes 1%; above 50% the phase misses.
  int64_t t0 = MonoNs();
  usleep(opt.smoke ? 300000 : 2000000);
  g.cpuAtLimitPct = 100 * (p.Cpu() - l0) / (double(MonoNs() - t0) / 1e9);
  // The sessions it holds still relay.
  g.checked = std::min<size_t>(g.open.opened, 20);
  // A sample of up to 20 of the first sessions must relay, and pass demands that the whole sample
  // answers.
  g.relaysAfter = f->Activate(0, g.checked, 20, 5000).answered;
  Mark(f->name(), "relay at the limit", g.relaysAfter);
  g.emfileLines = p.CountLines("Too many open files");
  f.reset();
  g.alive = g.alive && p.Alive();
  g.counters = p.Stop();
  // The proxy refuses a session once only its reserve of descriptors is
  // left (proxy/fd_limit.h), before the system says EMFILE.
  const bool fdRefusal = g.open.firstRefusal.find("out of file descriptors") != std::string::npos;
  // Two ways to show that growth ended at the limit: the opened sessions come within 64 of what
  // the usable descriptors allow, or the descriptors in use come within 64 of the limit. With
  // 12,100 usable and 2 per gRPC session, 6,050 is the bound and 5,986 opened is enough.
  bool atLimit = g.open.opened + 64 >= UsableFds(rlim_t(g.limit)) / size_t(FdsPerSession(transport)) ||
                 (g.fds > 0 && g.fds + 64 >= g.limit);
  if (fdRefusal) g.stoppedBy = "descriptor limit (refused: out of file descriptors)";
  else if (g.emfileLines > 0) g.stoppedBy = "descriptor limit (EMFILE)";
  else if (!g.open.firstRefusal.empty()) g.stoppedBy = "refused: " + g.open.firstRefusal;
  else g.stoppedBy = "no refusal";
  // checked > 0 stops an empty sample from passing as 0 of 0. With the negated CPU test, a NAN
  // does not count as a miss.
  g.pass = (fdRefusal || g.emfileLines > 0) && atLimit && g.alive && g.relaysAfter == g.checked &&
           g.checked > 0 && !(g.cpuAtLimitPct > 50);
  Progress("  stopped by: %s; descriptors at the end %d of %ld; still relaying %zu/%zu; alive %d; CPU at the "
           "limit %.1f%%",
           g.stoppedBy.c_str(), g.fds, g.limit, g.relaysAfter, g.checked, int(g.alive), g.cpuAtLimitPct);
}

// Waits 0.2 s before reading, so that the memory and descriptors of a burst just ended have time
// to settle. The timing and activity fields are left for the caller to fill.
MemStep Measure(const BenchProxy& p, size_t sessions) {
  usleep(200000);
  MemStep m;
  m.sessions = sessions;
  p.Memory(&m.rssKb, &m.pssKb);
  m.fds = p.Descriptors();
  m.threads = p.Threads();
  return m;
}

// Takes one proxy through the rest of the measurements. Sessions pile up step by step; the
// one-session CPU figures are taken at the first step, the spread and latency figures at the
// second, idle and Mosh traffic with the full number. base is used in turns with the proxy and
// gathers the floor and direct figures as a side result. An early return leaves error set and ran
// false.
void ScalePhases(const std::string& transport, TransportResult* tr, Baselines* base) {
  std::vector<size_t> steps = StepsOf(transport);
  size_t most = steps.back();
  BenchProxy p;
  BenchProxy::Config cfg;
  cfg.bin = opt.proxy;
  cfg.udp = transport == "udp";
  cfg.grpc = transport == "grpc";
  // Room for the last step plus growthExtra: 10,000 gRPC sessions give 20,000 + 2,048 = 22,048, if
  // the hard limit allows that.
  cfg.nofile = long(std::min<rlim_t>(rlim_t(most) * rlim_t(FdsPerSession(transport)) + rlim_t(opt.growthExtra),
                                     HardNofile()));
  cfg.log = ProxyLog(transport, "scale");
  cfg.wrapper = opt.proxyWrapper;
  cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy);
  std::string err;
  if (!p.Start(cfg, &err)) {
    tr->error = err;
    return;
  }
  tr->nofile = p.NofileLimit();
  std::unique_ptr<Fleet> f = NewFleet(transport, most, p, &err);
  if (!f) {
    tr->error = err;
    return;
  }
  // Taken with the fleet started but before a session is open; the report subtracts this RSS to
  // get the cost per session.
  tr->start = Measure(p, 0);
  size_t have = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    size_t n = steps[k];
    Progress("%s: %zu sessions", transport.c_str(), n);
    double c0 = p.Cpu(), g0 = CpuSeconds(getpid());
    DropWatch dw(p.pid());
    // n is the total to reach, not a number to add: going from 100 to 1,000, 900 sessions are new,
    // and opened counts those.
    OpenResult o = f->Open(n, opt.openInflight, false, 30000);
    dw.Record(tr, "open " + std::to_string(n));
    double openCpu = p.Cpu() - c0, openGenCpu = CpuSeconds(getpid()) - g0;
    if (o.opened + have < n) Progress("  only %zu of %zu sessions opened: %s", o.opened + have, n, o.firstRefusal.c_str());
    int64_t t0 = MonoNs();
    // Sends through the new sessions alone, [have, n); the older ones were activated at their own
    // step. A session counts as active once it has relayed an answer.
    RunResult act = f->Activate(have, n, 256, 20000);
    MemStep m = Measure(p, n);
    m.activateSeconds = double(MonoNs() - t0) / 1e9;
    m.openSeconds = transport == "grpc" ? o.attachSeconds : o.seconds;
    m.openCpu = openCpu;
    m.openGenCpu = openGenCpu;
    m.active = act.answered;
    Mark(f->name(), "activate " + std::to_string(n), act.answered);
    if (act.answered + have < n) Progress("  only %zu of %zu sessions relayed", act.answered, n - have);
    Progress("  opened in %.2f s, proxy CPU %.1f us per session, generator %.1f us; RSS %.2f MiB, %d descriptors",
             m.openSeconds, openCpu * 1e6 / double(std::max<size_t>(o.opened, 1)),
             openGenCpu * 1e6 / double(std::max<size_t>(o.opened, 1)), double(m.rssKb) / 1024, m.fds);
    tr->steps.push_back(m);
    have = n;

    if (k == 0) {
      // CPU per datagram, one session, beside the floor.
      for (int pi = 0; pi < 2; ++pi) {
        size_t payload = pi ? 1200 : 100;
        uint64_t slice = std::max<uint64_t>(1, opt.cpuRoundTrips / kRounds);
        // Floor and proxy alternate within a round. The floor's sums go on growing when the next
        // transport runs, so the progress line shows the floor so far, and the report uses the
        // total.
        for (int round = 0; round < kRounds; ++round) {
          CpuSlice(base->floor.get(), base->floorPid, 0, 1, slice, payload, opt.window, &base->floorRes.cpu[pi],
                   "cpu " + std::to_string(payload));
          CpuSlice(f.get(), p.pid(), 0, 1, slice, payload, opt.window, &tr->cpu1[pi],
                   "cpu 1 session " + std::to_string(payload));
        }
        Progress("  CPU per datagram, 1 session, %zu B: %.2f us (floor so far %.2f us), generator %.2f us", payload,
                 tr->cpu1[pi].Us(), base->floorRes.cpu[pi].Us(), tr->cpu1[pi].GenUs());
      }
    }
    // The second step, or the single one if there is just one: with one step min(1, 0) is 0, with
    // three min(1, 2) is 1.
    if (k == std::min<size_t>(1, steps.size() - 1)) {
      tr->spreadSessions = n;
      // The whole count in one slice without a floor slice beside it; the report compares it with
      // the floor's one-session figure.
      CpuSlice(f.get(), p.pid(), 0, n, opt.cpuRoundTrips, 100, opt.spreadWindow, &tr->cpuSpread,
               "cpu " + std::to_string(n) + " sessions");
      Progress("  CPU per datagram, %zu sessions in turn: %.2f us, generator %.2f us", n, tr->cpuSpread.Us(),
               tr->cpuSpread.GenUs());
      // Latency at the fixed rate spread over these sessions, in turns with
      // the direct path and the floor at the same rate.
      tr->latSessions = n;
      // Covers the rounds together. On the generator's side it also sees drops on the sockets of
      // the direct and floor fleets, as these belong to the same process.
      DropWatch dw(p.pid());
      std::vector<uint32_t> all;
      // A round gives a path a quarter of the time: 10 s at 1,000/s make 2.5 s and about 2,500
      // payloads per path and round.
      for (int round = 0; round < kRounds; ++round) {
        for (auto [fl, res] : {std::pair{base->direct.get(), &base->directRes}, {base->floor.get(), &base->floorRes}}) {
          double c0 = fl == base->floor.get() ? CpuSeconds(base->floorPid) : NAN;
          RunResult r = fl->Paced(0, 1, opt.latencyRate, opt.latencySeconds / kRounds, 100);
          if (fl == base->floor.get()) {
            res->pacedCpu.cpuSeconds += CpuSeconds(base->floorPid) - c0;
            res->pacedCpu.datagrams += r.up + r.down;
          }
          res->rtt.insert(res->rtt.end(), r.rttNs.begin(), r.rttNs.end());
          res->sent += r.sent;
          res->answered += r.answered;
          Mark(fl->name(), "latency", r.answered);
        }
        double c0 = p.Cpu();
        RunResult r = f->Paced(0, n, opt.latencyRate, opt.latencySeconds / kRounds, 100);
        tr->latCpu.cpuSeconds += p.Cpu() - c0;
        tr->latCpu.datagrams += r.up + r.down;
        tr->lat.sent += r.sent;
        tr->lat.answered += r.answered;
        all.insert(all.end(), r.rttNs.begin(), r.rttNs.end());
        Mark(f->name(), "latency", r.answered);
      }
      // Appending slices breaks the order, and percentiles are read by position.
      std::sort(all.begin(), all.end());
      tr->lat.rttNs = std::move(all);
      dw.Record(tr, "latency");
      Progress("  RTT at %.0f/s over %zu sessions: p50 %.1f p99 %.1f us, loss %.3f%%", opt.latencyRate, n,
               tr->lat.PercentileUs(0.5), tr->lat.PercentileUs(0.99), 100 * tr->lat.Loss());
    }
  }

  // Idle: quovel's keepalives alone.
  tr->idleSessions = have;
  // 10 s over UDP and 5 s over gRPC: 10,000 UDP sessions make about 1,000 keepalives a second, or
  // 30,000 in 30 s.
  double interval = transport == "udp" ? 10 : 5;
  Progress("%s: %zu sessions idle for %.0f s (keepalives every %.0f s)", transport.c_str(), have, opt.idleSeconds,
           interval);
  double c0 = p.Cpu();
  int64_t t0 = MonoNs();
  DropWatch idleDrops(p.pid());
  RunResult idle = f->Keepalives(have, opt.idleSeconds, interval);
  idleDrops.Record(tr, "idle");
  double secs = double(MonoNs() - t0) / 1e9;
  // Percent of one core over the measured time: 0.3 s of CPU in 30 s is 1%, the report's target.
  tr->idlePct = 100 * (p.Cpu() - c0) / secs;
  tr->idleSeconds = secs;
  tr->keepalives = idle.keepalives;
  Progress("  idle CPU %.3f%% of one core, %llu keepalives", tr->idlePct, (unsigned long long)idle.keepalives);
  // Shows whether sessions outlive the quiet time. The mark fails the run if none answers; how
  // many did goes into the JSON report.
  RunResult after = f->Activate(0, have, 256, 20000);
  tr->activeAfterIdle = after.answered;
  Mark(f->name(), "relay after idle", after.answered);

  // The traffic of Mosh sessions.
  MixPlan plan;
  plan.typingShare = opt.typingShare;
  tr->mixSessions = have;
  Progress("%s: Mosh traffic on %zu sessions for %.0f s", transport.c_str(), have, opt.mixSeconds);
  c0 = p.Cpu();
  double g0 = CpuSeconds(getpid());
  t0 = MonoNs();
  DropWatch mixDrops(p.pid());
  tr->mix = f->Mix(have, opt.mixSeconds, plan, 42);
  mixDrops.Record(tr, "mix");
  secs = double(MonoNs() - t0) / 1e9;
  tr->mixCpuPct = 100 * (p.Cpu() - c0) / secs;
  tr->mixGenPct = 100 * (CpuSeconds(getpid()) - g0) / secs;
  Mark(f->name(), "mix", tr->mix.answered);
  Progress("  %.0f datagrams/s up, %.0f down; proxy CPU %.1f%%, generator %.1f%%; keystroke p50 %.1f p99 %.1f us, "
           "loss %.3f%%",
           double(tr->mix.up) / tr->mix.seconds, double(tr->mix.down) / tr->mix.seconds, tr->mixCpuPct,
           tr->mixGenPct, tr->mix.PercentileUs(0.5), tr->mix.PercentileUs(0.99), 100 * tr->mix.Loss());

  // UDP yields a null pointer here and leaves connections at 0. The count must be read before the
  // fleet is destroyed.
  if (auto* g = dynamic_cast<GrpcFleet*>(f.get())) tr->connections = g->Connections();
  f.reset();
  tr->counters = p.Stop();
  tr->ran = true;
}

// ------------------------------------------------------------------ attached clients

void AttachPhase(size_t n, AttachStep* st) {
  // Compares two kinds of clients on one proxy: half of the 2n sessions keep UDP clients and half
  // get streams, so both are measured against the same process. The steps depend on each other:
  // open, activate the UDP half, measure memory, attach, link the streams, activate the other
  // half, then load both in turns.
  st->sessions = n;
  const std::string tag = std::to_string(n);
  BenchProxy p;
  BenchProxy::Config cfg;
  cfg.bin = opt.proxy;
  cfg.udp = true;
  cfg.clients = true;
  // Per session a public port, per attached one a connection too.
  cfg.nofile = long(std::min<rlim_t>(rlim_t(4 * n) + rlim_t(opt.growthExtra), HardNofile()));
  cfg.log = ProxyLog("attach", tag);
  cfg.wrapper = opt.proxyWrapper;
  cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy);
  if (!p.Start(cfg, &st->error)) return;
  // Sessions [0, n): the Mosh client sends UDP to the public port;
  // [n, 2n): it is attached over a stream.
  UdpFleet f("proxy-attach-" + tag, 2 * n, p.UdpPort());
  // The proxy is declared first, so on an early return the fleet is destroyed before it.
  if (!f.Start(&st->error)) return;
  Progress("attach: %zu sessions with UDP clients, %zu with attached clients", n, n);
  OpenResult o = f.Open(2 * n, opt.openInflight, false, 30000);
  // Stricter than ScalePhases, which goes on with fewer: the two halves are addressed by index,
  // and a gap would make them unequal.
  if (o.opened < 2 * n) {
    st->error = "only " + std::to_string(o.opened) + " of " + std::to_string(2 * n) + " sessions opened";
    return;
  }
  RunResult act = f.Activate(0, n, 256, 20000);
  Mark("attach " + tag + " udp", "activate", act.answered);
  // Taken after the UDP half has relayed, so its activation is not charged to the streams. The 0
  // is the number of streams.
  st->none = Measure(p, 0);
  // What a stream delivers goes into the fleet through ClientArrived with its arrival time, so
  // answers over both routes are matched in one place. The callback holds a reference to f, so ac
  // has to go first; being declared later, it does so on a return as well.
  auto ac = std::make_unique<AttachClients>(p.ClientPort(), 2 * n,
                                            [&f](uint32_t s, const uint8_t* d, size_t len, int64_t at) {
                                              f.ClientArrived(s, d, len, at);
                                            });
  st->attach = ac->Attach(n, 2 * n, [&f](size_t i) { return f.PublicPort(i); }, opt.openInflight, 15000);
  // From here on the attached half sends through its streams, so this must precede the activation
  // below. The raw pointer is good until ac is reset, which happens after the last traffic.
  f.LinkClients(n, [c = ac.get()](uint32_t s, const uint8_t* d, size_t len) { return c->Send(s, d, len); });
  act = f.Activate(n, 2 * n, 256, 20000);
  Mark("attach " + tag + " attached", "activate", act.answered);
  st->streams = Measure(p, n);
  st->streams.active = act.answered;
  Progress("  %zu of %zu streams attached in %.2f s (%s); %zu relayed; RSS %.2f -> %.2f MiB", st->attach.attached,
           n, st->attach.seconds, st->attach.firstRefusal.empty() ? "no refusal" : st->attach.firstRefusal.c_str(),
           act.answered, double(st->none.rssKb) / 1024, double(st->streams.rssKb) / 1024);
  // Not a return: the measurements go on with the streams there are. As error is set, ran stays
  // false, so the table leaves the step's figures out while the JSON report keeps them.
  if (st->attach.attached < n) st->error = "only " + std::to_string(st->attach.attached) + " streams attached";

  // The two kinds take turns, so that the machine's load weighs on both alike.
  const size_t range[2][2] = {{0, n}, {n, 2 * n}};
  const char* kind[2] = {"udp", "attached"};
  const int window = n == 1 ? opt.window : opt.spreadWindow;
  const uint64_t slice = std::max<uint64_t>(1, opt.cpuRoundTrips / kRounds);
  for (int round = 0; round < kRounds; ++round)
    for (int k = 0; k < 2; ++k)
      CpuSlice(&f, p.pid(), range[k][0], range[k][1], slice, 100, window, &st->cpu[k],
               "attach " + tag + " cpu " + kind[k]);
  Progress("  CPU per datagram, 100 B: UDP clients %.2f us, attached %.2f us (generator %.2f, %.2f us)",
           st->cpu[0].Us(), st->cpu[1].Us(), st->cpu[0].GenUs(), st->cpu[1].GenUs());
  std::vector<uint32_t> rtt[2];
  for (int round = 0; round < kRounds; ++round)
    for (int k = 0; k < 2; ++k) {
      double c0 = p.Cpu();
      RunResult r = f.Paced(range[k][0], range[k][1], opt.latencyRate, opt.latencySeconds / kRounds, 100);
      st->paced[k].cpuSeconds += p.Cpu() - c0;
      st->paced[k].datagrams += r.up + r.down;
      st->lat[k].sent += r.sent;
      st->lat[k].answered += r.answered;
      rtt[k].insert(rtt[k].end(), r.rttNs.begin(), r.rttNs.end());
      Mark("attach " + tag + " " + kind[k], "latency", r.answered);
    }
  for (int k = 0; k < 2; ++k) {
    std::sort(rtt[k].begin(), rtt[k].end());
    st->lat[k].rttNs = std::move(rtt[k]);
  }
  Progress("  RTT at %.0f/s: UDP clients p50 %.1f p99 %.1f us, attached p50 %.1f p99 %.1f us", opt.latencyRate,
           st->lat[0].PercentileUs(0.5), st->lat[0].PercentileUs(0.99), st->lat[1].PercentileUs(0.5),
           st->lat[1].PercentileUs(0.99));
  // Read before the reset, which ends the remaining streams itself; a number above zero means
  // streams were lost during the measurements.
  st->endedEarly = ac->Ended();
  ac.reset();  // before the fleet, whose inbox its sink fills
  st->counters = p.Stop();
  st->ran = st->error.empty();
}

// ------------------------------------------------------------------ quovel paths

LaunchSetup setup;

// Tries single payloads until one comes back: 50 tries of 100 ms give a path about 5 s to become
// ready. The larger run after that is thrown away, so that first-use costs stay out of the
// figures. False means nothing came back.
bool WarmUp(Load* load) {
  for (int i = 0; i < 50; ++i) {
    TrialResult r = load->RunClosed(1, 100, 1, 100);
    if (r.received) {
      load->RunClosed(opt.smoke ? 200 : 2000, 100, 16, 200);
      return true;
    }
  }
  return false;
}

// Keeps what one path needs alive while the others are measured in turn. Load holds a plain
// pointer to the transport, and members are destroyed in reverse order, so load must stay declared
// after tr.
struct QuovelRun {
  QuovelPath res;
  QuovelProcs procs;
  pid_t echo = 0;  // direct path
  std::unique_ptr<Transport> tr;
  std::unique_ptr<Load> load;
};

// Starts the chosen paths, keeps them up together, then measures latency in turns and rate one by
// one, and stops them. A path that fails to start keeps its error and is skipped in the
// measurements, yet is still handed to *out, where main turns it into a failed run.
void QuovelPhases(std::vector<QuovelPath>* out) {
  if (opt.quovelPaths.empty()) return;
  std::unique_ptr<GrpcProxy> role;
  BenchProxy proxy;
  bool needProxy = opt.quovelPaths.count("quovel-grpc-proxy") || opt.quovelPaths.count("quovel-udp-proxy");
  std::string err;
  if (needProxy) {
    // One proxy process serves both transports here. This configuration sets neither a descriptor
    // limit nor the profiling wrapper.
    BenchProxy::Config cfg;
    cfg.bin = opt.proxy;
    cfg.udp = cfg.grpc = true;
    cfg.log = opt.out + "/proxy-quovel.log";
    cfg.extraArgs = BenchProxy::BaseArgs(opt.proxy);
    if (!proxy.Start(cfg, &err)) {
      Progress("quovel paths: %s", err.c_str());
      // Cleared so that paths through the proxy end with "no proxy" while the others still run.
      needProxy = false;
    }
  }
  if (opt.quovelPaths.count("quovel-grpc-role")) role = std::make_unique<GrpcProxy>();

  std::vector<std::unique_ptr<QuovelRun>> runs;
  static int handshakes = 0;
  std::vector<std::unique_ptr<UdpProxy>> udpRoles;
  for (const auto& name : kQuovelPaths) {
    if (!opt.quovelPaths.count(name)) continue;
    auto run = std::make_unique<QuovelRun>();
    run->res.name = name;
    Progress("starting %s", name.c_str());
    if (name == "direct") {
      int port = quovel::test::FreePort(SOCK_DGRAM);
      double ms = StartStandIn(setup, port, &run->echo, &run->res.error);
      if (!std::isnan(ms)) run->tr = NewRawUdpTransport(port);
      run->res.connectMs = ms;
    } else {
      std::string target, token;
      std::unique_ptr<UdpProxy> udp;
      bool viaProxy = name.find("-proxy") != std::string::npos;
      bool grpc = name.find("grpc") != std::string::npos;
      if (viaProxy && !needProxy) {
        run->res.error = "no proxy";
      } else if (viaProxy) {
        target = (grpc ? "grpc://127.0.0.1:" + std::to_string(proxy.GrpcPort())
                       : "udp://127.0.0.1:" + std::to_string(proxy.UdpPort()));
      } else if (grpc) {
        if (!role || !role->ok()) run->res.error = "cannot start the gRPC proxy role";
        else {
          target = "grpc://127.0.0.1:" + std::to_string(role->port());
          token = role->NextToken();
        }
      } else {
        udp = std::make_unique<UdpProxy>();
        if (!udp->ok()) run->res.error = "cannot bind the proxy role's socket";
        else {
          target = "udp://127.0.0.1:" + std::to_string(udp->port());
          udp->StartHandshake("bench-udp-" + std::to_string(++handshakes));
        }
      }
      if (!target.empty() && StartQuovel(setup, target, &run->procs, &run->res.error)) {
        run->res.connectMs = run->procs.connectMs;
        // Behind the real proxy this process plays the Mosh client and sends to the port quovel
        // announced. With a role, the client's end is the role itself, which hands out the
        // transport.
        if (viaProxy) run->tr = NewRawUdpTransport(run->procs.moshPort);
        else if (grpc) run->tr = role->Session(token, 5000, &run->res.error);
        else run->tr = udp->Session(5000, &run->res.error);
      }
    }
    if (run->tr) {
      run->load = std::make_unique<Load>(run->tr.get());
      if (WarmUp(run->load.get())) run->res.ran = true;
      else run->res.error = "no datagram came back";
    }
    if (!run->res.ran) Progress("%s did not run: %s", name.c_str(), run->res.error.c_str());
    runs.push_back(std::move(run));
  }

  Progress("quovel paths: latency at 1,000/s for %.0f s", opt.latencySeconds);
  // The rate is fixed at 1,000/s, as named in the report's row titles; --latency-rate has no
  // effect here. 10 s split into four rounds give 2.5 s per path and round.
  for (int round = 0; round < kRounds; ++round) {
    for (auto& run : runs) {
      if (!run->res.ran) continue;
      bool viaProxy = run->res.name.find("-proxy") != std::string::npos;
      // The direct path has no quovel process, and just the "-proxy" paths use the real proxy.
      // Where a reading does not apply it stays NAN and is left out of the sums.
      double q0 = run->procs.relay ? CpuSeconds(run->procs.relay) : NAN;
      double p0 = viaProxy ? proxy.Cpu() : NAN;
      TrialResult r = run->load->RunPaced(1000, opt.latencySeconds / kRounds, 100);
      if (run->procs.relay) run->res.quovelCpu += CpuSeconds(run->procs.relay) - q0;
      if (viaProxy) run->res.proxyCpu += proxy.Cpu() - p0;
      run->res.rtt.insert(run->res.rtt.end(), r.rttNs.begin(), r.rttNs.end());
      run->res.sent += r.sent;
      run->res.received += r.received;
    }
  }
  for (auto& run : runs) {
    if (!run->res.ran) continue;
    std::sort(run->res.rtt.begin(), run->res.rtt.end());
    Mark(run->res.name, "latency", run->res.received);
    Progress("  %s: p50 %.1f p99 %.1f us, loss %.3f%%", run->res.name.c_str(), Pct(run->res.rtt, 0.5),
             Pct(run->res.rtt, 0.99),
             run->res.sent ? 100.0 * (1 - double(run->res.received) / double(run->res.sent)) : NAN);
  }
  for (auto& run : runs) {
    // Rates come after the latency of the whole set, because driving one path to its limit would
    // disturb the others. The direct path is skipped, so its rate stays NAN in the table.
    if (!run->res.ran || run->res.name == "direct") continue;
    Progress("highest sustained rate of %s", run->res.name.c_str());
    // Doubling starts at 2,000/s, so eight steps could reach 256,000/s if none failed; after a
    // failure the remaining steps bisect.
    run->res.rate = FindMaxRate(run->load.get(), run->res.name, opt.rateStart, opt.rateSeconds, opt.rateTrials);
    Mark(run->res.name, "rate", run->res.rate.received);
  }
  // The far ends go first, then load, whose destructor joins the receiver that uses tr, then tr
  // itself. The results are copied last, with cleanExit known.
  for (auto& run : runs) {
    if (run->echo) Stop(run->echo, 1000);
    if (run->procs.relay) {
      StopQuovel(&run->procs);
      run->res.cleanExit = run->procs.cleanExit;
    }
    run->load.reset();
    run->tr.reset();
    out->push_back(run->res);
  }
  if (role) role->Shutdown();
  proxy.Stop();
}

// ------------------------------------------------------------------ report

double Ratio(double a, double b) { return (std::isnan(a) || std::isnan(b) || b <= 0) ? NAN : a / b; }

// The pointer goes into ts and lives as long as it; null stands for a transport that was not asked
// for or did not finish.
const TransportResult* FindT(const std::vector<TransportResult>& ts, const std::string& name) {
  for (const auto& t : ts)
    if (t.name == name && t.ran) return &t;
  return nullptr;
}

std::string Markdown(const std::vector<TransportResult>& ts, const Baselines& base,
                     const std::vector<QuovelPath>& qps) {
  const TransportResult *u = FindT(ts, "udp"), *g = FindT(ts, "grpc");
  using Get = std::function<double(const TransportResult&)>;
  // Lets the getters take a reference without checking: a missing transport gives NAN before f is
  // called.
  auto val = [](const TransportResult* t, const Get& f) { return t ? f(*t) : NAN; };
  MarkdownTable table({{"Metric"},
                       {"direct", true},
                       {"floor", true},
                       {"proxy UDP", true},
                       {"UDP÷floor", true},
                       {"proxy gRPC", true},
                       {"gRPC÷floor", true},
                       {"Target"},
                       {"Result"}});
  // vd and vf are the direct and floor figures, f takes the same figure from a transport. Where no
  // floor figure compares, ratios is false and the two ratio cells get a dash, so the cell count
  // still fits the header.
  auto row = [&](const std::string& name, double vd, double vf, const Get& f, int prec, const std::string& target,
                 const std::string& result, bool ratios = true) {
    double vu = val(u, f), vg = val(g, f);
    table.Row({name, F(vd, prec), F(vf, prec), F(vu, prec), ratios ? F(Ratio(vu, vf), 2) : "—", F(vg, prec),
               ratios ? F(Ratio(vg, vf), 2) : "—", target, result});
  };
  // The flag given to Verdict says whether there is a figure at all; a NAN would otherwise fail
  // the comparison and look like a miss.
  auto both = [&](const Get& f, const std::function<bool(double)>& udpOk, const std::function<bool(double)>& grpcOk) {
    double vu = val(u, f), vg = val(g, f);
    return "UDP " + Verdict(!std::isnan(vu), udpOk(vu)) + " · gRPC " + Verdict(!std::isnan(vg), grpcOk(vg));
  };
  for (int k = 0; k < 2; ++k) {
    // The bounds move with the floor of this run: at 2 µs for the floor, UDP may take 3 µs and
    // gRPC 8 µs.
    double fl = base.floorRes.cpu[k].Us();
    Get f = [k](const TransportResult& t) { return t.cpu1[k].Us(); };
    row("CPU per relayed datagram, 1 session, " + std::string(k ? "1200" : "100") + " B (µs)", NAN, fl, f, 2,
        "UDP ≤ 1.5× floor · gRPC ≤ 4× floor",
        both(f, [&](double v) { return v <= 1.5 * fl; }, [&](double v) { return v <= 4 * fl; }));
  }
  {
    double fl = base.floorRes.cpu[0].Us();
    Get f = [](const TransportResult& t) { return t.cpuSpread.Us(); };
    size_t n = u ? u->spreadSessions : g ? g->spreadSessions : 0;
    row("CPU per relayed datagram, " + std::to_string(n) + " sessions in turn, 100 B (µs; floor: 1 session)", NAN, fl,
        f, 2, "UDP ≤ 1.5× floor · gRPC ≤ 4× floor",
        both(f, [&](double v) { return v <= 1.5 * fl; }, [&](double v) { return v <= 4 * fl; }));
  }
  row("Generator CPU per relayed datagram, 1 session, 100 B (µs)", NAN, base.floorRes.cpu[0].GenUs(),
      [](const TransportResult& t) { return t.cpu1[0].GenUs(); }, 2, "", "", false);
  auto plain = [](size_t n) {  // 10000 -> "10,000"
    const std::string digits = std::to_string(n);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
      // A comma goes in where the digits left are a multiple of three: in 10000 that is at i = 2.
      // The test of i keeps 100 from becoming ",100".
      if (i && (digits.size() - i) % 3 == 0) s += ',';
      s += digits[i];
    }
    return s;
  };
  // Step k's session count, with gRPC's when the descriptor limit cut it.
  auto stepText = [&](size_t k) {
    // 0 stands for a step the transport does not have. UDP at 10,000 and gRPC cut to 9,000 give
    // "10,000 (gRPC 9,000)".
    size_t nu = u && u->stepSessions.size() > k ? u->stepSessions[k] : 0;
    size_t ng = g && g->stepSessions.size() > k ? g->stepSessions[k] : 0;
    if (!nu) return plain(ng);
    if (!ng || ng == nu) return plain(nu);
    return plain(nu) + " (gRPC " + plain(ng) + ")";
  };
  size_t last = std::max(u ? u->stepSessions.size() : 0, g ? g->stepSessions.size() : 0);
  std::string mostText = last ? stepText(last - 1) : "0";
  {
    Get f = [](const TransportResult& t) { return t.growth.open.SecondsTo(t.stepSessions.back()); };
    row("Time to open " + mostText + " sessions, limits lifted (s)", NAN, NAN, f, 2, "≤ 2 s",
        both(f, [](double v) { return v <= 2; }, [](double v) { return v <= 2; }), false);
    row("Sessions opened per second", NAN, NAN,
        [](const TransportResult& t) {
          return double(t.stepSessions.back()) / t.growth.open.SecondsTo(t.stepSessions.back());
        },
        0, "", "", false);
    row("Proxy CPU per session opened (µs; up to the refusal)", NAN, NAN,
        [](const TransportResult& t) { return t.growth.openCpu * 1e6 / double(t.growth.open.opened); }, 1, "", "",
        false);
  }
  auto mib = [](long kb) { return kb < 0 ? NAN : double(kb) / 1024; };
  row("RSS with no session (MiB)", NAN, NAN, [&](const TransportResult& t) { return mib(t.start.rssKb); }, 2, "", "",
      false);
  for (size_t k = 0; k < last; ++k) {
    Get rss = [&, k](const TransportResult& t) { return t.steps.size() > k ? mib(t.steps[k].rssKb) : NAN; };
    row("RSS at " + stepText(k) + " sessions (MiB)", NAN, NAN, rss, 2, "", "", false);
  }
  for (size_t k = 0; k < last; ++k) {
    Get per = [k](const TransportResult& t) -> double {
      // Both readings are needed, or the difference would be meaningless. From 10,240 KiB with no
      // session to 50,240 KiB at 10,000 it is 4 KiB, just inside the UDP target.
      if (t.steps.size() <= k || t.steps[k].rssKb < 0 || t.start.rssKb < 0) return NAN;
      return double(t.steps[k].rssKb - t.start.rssKb) / double(t.steps[k].sessions);
    };
    row("RSS per session at " + stepText(k) + " ((RSS − RSS with none) ÷ sessions, KiB)", NAN, NAN, per, 2,
        "UDP ≤ 4 KiB · gRPC ≤ 32 KiB",
        both(per, [](double v) { return v <= 4; }, [](double v) { return v <= 32; }), false);
  }
  row("Descriptors at " + mostText + " sessions", NAN, NAN,
      [](const TransportResult& t) { return t.steps.empty() ? NAN : double(t.steps.back().fds); }, 0, "", "", false);
  {
    Get f = [](const TransportResult& t) { return t.idlePct; };
    row("Idle CPU, " + mostText + " sessions, keepalives only, " + F(opt.idleSeconds, 0) + " s (% of one core)", NAN,
        NAN, f, 3, "≤ 1% (both)", both(f, [](double v) { return v <= 1; }, [](double v) { return v <= 1; }), false);
  }
  {
    double dp50 = Pct(base.directRes.rtt, 0.5), dp99 = Pct(base.directRes.rtt, 0.99);
    size_t n = u ? u->latSessions : g ? g->latSessions : 0;
    std::string at = F(opt.latencyRate, 0) + "/s over " + plain(n) + " sessions";
    row("RTT p50 at " + at + " (µs; direct and floor: 1 session)", dp50, Pct(base.floorRes.rtt, 0.5),
        [](const TransportResult& t) { return t.lat.PercentileUs(0.5); }, 1, "", "");
    // A difference of two medians, not the median of differences, so it can be negative when the
    // machine is noisy. The direct path is 0 by definition.
    row("Added RTT p50 (µs, path − direct)", 0, Pct(base.floorRes.rtt, 0.5) - dp50,
        [dp50](const TransportResult& t) { return t.lat.PercentileUs(0.5) - dp50; }, 1, "", "");
    row("RTT p99 (µs)", dp99, Pct(base.floorRes.rtt, 0.99),
        [](const TransportResult& t) { return t.lat.PercentileUs(0.99); }, 1, "", "");
    row("Added RTT p99 (µs, path − direct p99)", 0, Pct(base.floorRes.rtt, 0.99) - dp99,
        [dp99](const TransportResult& t) { return t.lat.PercentileUs(0.99) - dp99; }, 1, "", "");
    row("Loss at that rate (%)", NAN, NAN, [](const TransportResult& t) { return 100 * t.lat.Loss(); }, 3, "", "",
        false);
    row("CPU per relayed datagram at that rate (µs; a wake-up for nearly every datagram)", NAN,
        base.floorRes.pacedCpu.Us(), [](const TransportResult& t) { return t.latCpu.Us(); }, 2, "", "");
  }
  {
    std::string m = "Mosh traffic, " + mostText + " sessions: ";
    row(m + "datagrams/s to quovel", NAN, NAN,
        [](const TransportResult& t) { return double(t.mix.up) / t.mix.seconds; }, 0, "", "", false);
    row(m + "datagrams/s to the clients", NAN, NAN,
        [](const TransportResult& t) { return double(t.mix.down) / t.mix.seconds; }, 0, "", "", false);
    row(m + "proxy CPU (% of one core)", NAN, NAN, [](const TransportResult& t) { return t.mixCpuPct; }, 1, "", "",
        false);
    // CPU seconds are regained from the percentage: 50% over 30 s is 15 s, and over 3,000,000
    // datagrams 5 µs. The floor column is its closed-loop figure at 100 B, as the floor runs no
    // Mosh traffic.
    row(m + "proxy CPU per datagram (µs)", NAN, base.floorRes.cpu[0].Us(),
        [](const TransportResult& t) { return t.mixCpuPct / 100 * t.mix.seconds * 1e6 / double(t.mix.up + t.mix.down); },
        2, "", "");
    row(m + "keystroke to screen update, p50 (µs)", NAN, NAN,
        [](const TransportResult& t) { return t.mix.PercentileUs(0.5); }, 1, "", "", false);
    row(m + "keystroke to screen update, p99 (µs)", NAN, NAN,
        [](const TransportResult& t) { return t.mix.PercentileUs(0.99); }, 1, "", "", false);
    row(m + "keystrokes unanswered (%)", NAN, NAN, [](const TransportResult& t) { return 100 * t.mix.Loss(); }, 3,
        "", "", false);
    row(m + "generator CPU (% of one core)", NAN, NAN, [](const TransportResult& t) { return t.mixGenPct; }, 1, "",
        "", false);
    // The key must equal the name passed to DropWatch::Record. A phase that did not run gives NAN,
    // so it is not mistaken for one without drops.
    auto dropsIn = [](const std::map<std::string, long long>& d, const std::string& k) {
      auto it = d.find(k);
      return it == d.end() ? NAN : double(it->second);
    };
    row(m + "datagrams dropped by the kernel at the proxy (receive buffer full)", NAN, NAN,
        [&](const TransportResult& t) { return dropsIn(t.proxyDrops, "mix"); }, 0, "", "", false);
    row("Datagrams dropped by the kernel at the proxy while opening sessions until refused", NAN, NAN,
        [&](const TransportResult& t) { return dropsIn(t.proxyDrops, "open until refused"); }, 0, "", "", false);
  }
  {
    std::string cell[2];
    std::string res[2];
    const TransportResult* tt[2] = {u, g};
    for (int k = 0; k < 2; ++k) {
      const TransportResult* t = tt[k];
      if (!t) {
        cell[k] = "—";
        res[k] = "n/a";
        continue;
      }
      cell[k] = plain(t->growth.open.opened) + " at RLIMIT_NOFILE " + plain(size_t(t->growth.limit)) + ": " +
                t->growth.stoppedBy;
      res[k] = t->growth.pass ? "PASS" : "MISS";
    }
    table.Row({"Sessions until the proxy refused; what stopped growth", "—", "—", cell[0], "—", cell[1], "—",
               "the descriptor limit, not the proxy", "UDP " + res[0] + " · gRPC " + res[1]});
  }
  std::string text = table.Text();
  // quovel through the real proxy beside the benchmark's proxy role.
  if (!qps.empty()) {
    const QuovelPath *direct = nullptr, *role = nullptr, *real = nullptr;
    for (const auto& q : qps) {
      if (!q.ran) continue;
      if (q.name == "direct") direct = &q;
      if (q.name == "quovel-grpc-role") role = &q;
      if (q.name == "quovel-grpc-proxy") real = &q;
    }
    // What the real proxy adds to quovel over gRPC, beside the role.
    bool adds = role && real;
    std::vector<MarkdownTable::Column> cols = {{"quovel, 1 session"}};
    for (const auto& q : qps) cols.push_back({q.name, true});
    if (adds) cols.push_back({"gRPC: proxy − role", true});
    cols.push_back({"Target"});
    cols.push_back({"Result"});
    MarkdownTable qt(cols);
    double dp50 = direct ? Pct(direct->rtt, 0.5) : NAN;
    using QGet = std::function<double(const QuovelPath&)>;
    auto qrow = [&](const std::string& name, const QGet& f, int prec, const std::string& target,
                    const std::function<bool(const QuovelPath&, double)>& ok) {
      std::vector<std::string> cells = {name};
      std::string verdicts;
      for (const auto& q : qps) {
        double v = q.ran ? f(q) : NAN;
        cells.push_back(F(v, prec));
        // Targets are for the gRPC paths, and a path without a figure gets no verdict. Cutting
        // seven characters makes "grpc-role" of "quovel-grpc-role".
        if (ok && q.name.find("grpc") != std::string::npos && !std::isnan(v))
          verdicts += (verdicts.empty() ? "" : " · ") + q.name.substr(7) + " " + Verdict(true, ok(q, v));
      }
      if (adds) cells.push_back(F(f(*real) - f(*role), prec));
      cells.push_back(target);
      cells.push_back(verdicts);
      qt.Row(cells);
    };
    qrow("RTT p50 at 1,000/s (µs)", [](const QuovelPath& q) { return Pct(q.rtt, 0.5); }, 1, "", nullptr);
    qrow("Added RTT p50 at 1,000/s (µs, path − direct)", [dp50](const QuovelPath& q) { return Pct(q.rtt, 0.5) - dp50; },
         1, "gRPC ≤ 150 µs (relay benchmark's)", [](const QuovelPath& q, double v) {
           return q.name == "direct" || v <= 150;
         });
    qrow("RTT p99 at 1,000/s (µs)", [](const QuovelPath& q) { return Pct(q.rtt, 0.99); }, 1, "", nullptr);
    qrow("Max sustained rate, < 0.1% loss (datagrams/s each way)", [](const QuovelPath& q) { return q.rate.maxRate; },
         0, "gRPC ≥ 20,000/s (relay benchmark's)", [](const QuovelPath&, double v) { return v >= 20000; });
    // An answered payload passes quovel twice, hence 2 × received: 0.2 s over 10,000 answers is 10
    // µs. CPU spent on lost payloads is in the sum but not in the count.
    qrow("quovel CPU per datagram at 1,000/s (µs)",
         [](const QuovelPath& q) { return q.received ? q.quovelCpu * 1e6 / double(2 * q.received) : NAN; }, 2, "",
         nullptr);
    qrow("quovel-proxy CPU per datagram at 1,000/s (µs)",
         [](const QuovelPath& q) {
           return q.received && q.name.find("-proxy") != std::string::npos ? q.proxyCpu * 1e6 / double(2 * q.received)
                                                                             : NAN;
         },
         2, "", nullptr);
    qrow("Start to MOSH CONNECT (ms)", [](const QuovelPath& q) { return q.connectMs; }, 1, "", nullptr);
    text += "\n" + qt.Text();
  }
  return text;
}

// Mosh clients attached over streams beside UDP clients, per step: each
// kind's figure and attached against UDP (a ratio for CPU, a difference
// for latency).
std::string AttachMarkdown(const std::vector<AttachStep>& steps) {
  std::vector<MarkdownTable::Column> cols = {{"Mosh clients: UDP to the public port vs attached stream"}};
  for (const auto& st : steps) {
    std::string n = std::to_string(st.sessions) + (st.sessions == 1 ? " session" : " sessions");
    cols.push_back({n + ": UDP", true});
    cols.push_back({n + ": attached", true});
    cols.push_back({n + ": attached vs UDP", true});
  }
  cols.push_back({"Target"});
  cols.push_back({"Result"});
  MarkdownTable t(cols);
  using Get = std::function<double(const AttachStep&, int)>;
  enum Compare { kNone, kRatio, kDiff };
  // f is asked with k = 0 for UDP and 1 for attached, and a step that did not finish gives NAN for
  // both. ok may be null for rows without a target. It judges the comparison if there is one, else
  // the attached figure, and returns -1 where the target does not apply.
  auto row = [&](const std::string& name, const Get& f, int prec, Compare cmp, const std::string& target,
                 const std::function<int(const AttachStep&, double)>& ok) {  // 1 pass, 0 miss, -1 n/a
    std::vector<std::string> cells = {name};
    std::string verdicts;
    for (const auto& st : steps) {
      double u = st.ran ? f(st, 0) : NAN, a = st.ran ? f(st, 1) : NAN;
      double c = cmp == kRatio ? Ratio(a, u) : cmp == kDiff ? a - u : NAN;
      cells.push_back(F(u, prec));
      cells.push_back(F(a, prec));
      cells.push_back(cmp == kNone ? "—" : F(c, 2));
      if (ok) {
        double v = cmp == kNone ? a : c;
        int pass = ok(st, v);
        // -1 adds no text. A NAN fails the comparison inside ok and comes back as 0, but Verdict
        // is told that there is no figure, so it is not shown as a miss.
        if (pass >= 0)
          verdicts += (verdicts.empty() ? "" : " · ") + std::to_string(st.sessions) + ": " +
                      Verdict(!std::isnan(v), pass == 1);
      }
    }
    cells.push_back(target);
    cells.push_back(verdicts);
    t.Row(cells);
  };
  row("Proxy CPU per relayed datagram, closed loop, 100 B (µs; vs: ratio)",
      [](const AttachStep& st, int k) { return st.cpu[k].Us(); }, 2, kRatio, "attached ≤ 2× UDP",
      [](const AttachStep&, double v) { return int(v <= 2); });
  row("Generator CPU per relayed datagram, closed loop (µs; vs: ratio)",
      [](const AttachStep& st, int k) { return st.cpu[k].GenUs(); }, 2, kRatio, "", nullptr);
  std::string rate = F(opt.latencyRate, 0) + "/s";
  row("RTT p50 at " + rate + " (µs; vs: attached − UDP)",
      [](const AttachStep& st, int k) { return st.lat[k].PercentileUs(0.5); }, 1, kDiff,
      "added p50 ≤ 1,000 µs at 1,000 sessions", [](const AttachStep& st, double v) {
        return st.sessions < 1000 ? -1 : int(v <= 1000);
      });
  row("RTT p99 at " + rate + " (µs; vs: attached − UDP)",
      [](const AttachStep& st, int k) { return st.lat[k].PercentileUs(0.99); }, 1, kDiff, "", nullptr);
  row("Loss at " + rate + " (%)", [](const AttachStep& st, int k) { return 100 * st.lat[k].Loss(); }, 3, kNone, "",
      nullptr);
  row("Proxy CPU per relayed datagram at " + rate + " (µs; vs: ratio)",
      [](const AttachStep& st, int k) { return st.paced[k].Us(); }, 2, kRatio, "", nullptr);
  // The UDP column holds the reading before the streams and the attached column the one with them,
  // so the difference is what the streams added.
  row("Proxy RSS before the streams / with them (MiB)",
      [](const AttachStep& st, int k) { return double(k ? st.streams.rssKb : st.none.rssKb) / 1024; }, 2, kDiff, "",
      nullptr);
  row("RSS per attached session ((RSS with the streams − without) ÷ sessions, KiB)",
      [](const AttachStep& st, int k) {
        // There is no UDP counterpart, so k = 0 gives NAN. With 2,000 KiB more for 100 sessions it
        // is 20 KiB.
        return k ? double(st.streams.rssKb - st.none.rssKb) / double(st.sessions) : NAN;
      },
      2, kNone, "", nullptr);
  row("Proxy descriptors per attached session",
      [](const AttachStep& st, int k) { return k ? double(st.streams.fds - st.none.fds) / double(st.sessions) : NAN; },
      2, kNone, "", nullptr);
  row("Time to attach the streams (s; 64 at a time)",
      [](const AttachStep& st, int k) { return k ? st.attach.seconds : NAN; }, 3, kNone, "", nullptr);
  return t.Text();
}

// Serves single runs and pooled ones. In a pooled latency result just sent, answered and the
// percentiles carry data; up, down and the kinds are at their defaults there.
Json RunJson(const RunResult& r) {
  auto kinds = [](const auto& byKind) {
    Json a = Json::Array();
    for (int k = 0; k < kKinds; ++k) a.Push(byKind[k]);
    return a;
  };
  return Json::Object()
      .Set("sent", r.sent)
      .Set("answered", r.answered)
      .Set("up", r.up)
      .Set("down", r.down)
      .Set("send_errors", r.sendErrors)
      .Set("seconds", r.seconds)
      .Set("p50_us", r.PercentileUs(0.5))
      .Set("p99_us", r.PercentileUs(0.99))
      .Set("p999_us", r.PercentileUs(0.999))
      .Set("up_by_kind", kinds(r.upByKind))
      .Set("down_by_kind", kinds(r.downByKind))
      .Set("sent_up_by_kind", kinds(r.sentUpByKind))
      .Set("sent_down_by_kind", kinds(r.sentDownByKind));
}

// For the paced slices only the measured process's CPU and the datagrams were collected, so the
// generator, wall and round-trip values are 0 there and do not mean that the work was free.
Json CpuJson(const CpuFigure& c) {
  return Json::Object()
      .Set("cpu_seconds", c.cpuSeconds)
      .Set("generator_cpu_seconds", c.genSeconds)
      .Set("wall_seconds", c.wallSeconds)
      .Set("datagrams", c.datagrams)
      .Set("round_trips", c.roundTrips)
      .Set("us_per_datagram", c.Us())
      .Set("generator_us_per_datagram", c.GenUs());
}

Json OpenJson(const OpenResult& r) {
  Json o = Json::Object()
               .Set("requested", r.requested)
               .Set("opened", r.opened)
               .Set("refused", r.refused)
               .Set("unanswered", r.unanswered)
               .Set("attached", r.attached)
               .Set("first_refusal", r.firstRefusal)
               .Set("seconds", r.seconds)
               .Set("attach_seconds", r.attachSeconds);
  for (size_t n : {size_t(100), size_t(1000), size_t(10000)}) o.Set("seconds_to_" + std::to_string(n), r.SecondsTo(n));
  return o;
}

template <typename Map>
Json MapJson(const Map& m) {
  Json o = Json::Object();
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

Json MemJson(const MemStep& m) {
  return Json::Object()
      .Set("sessions", m.sessions)
      .Set("rss_kb", m.rssKb)
      .Set("pss_kb", m.pssKb)
      .Set("descriptors", m.fds)
      .Set("threads", m.threads)
      .Set("active", m.active)
      .Set("activate_seconds", m.activateSeconds)
      .Set("open_seconds", m.openSeconds)
      .Set("open_proxy_cpu_seconds", m.openCpu)
      .Set("open_generator_cpu_seconds", m.openGenCpu);
}

Json LatencyJson(const Baseline& b) {
  return Json::Object()
      .Set("sent", b.sent)
      .Set("answered", b.answered)
      .Set("p50_us", Pct(b.rtt, 0.5))
      .Set("p99_us", Pct(b.rtt, 0.99));
}

Json AttachJson(const AttachStep& st) {
  Json kinds = Json::Object();
  const char* kind[2] = {"udp", "attached"};
  for (int k = 0; k < 2; ++k)
    kinds.Set(kind[k], Json::Object()
                           .Set("cpu", CpuJson(st.cpu[k]))
                           .Set("latency", Json::Object()
                                               .Set("rate", opt.latencyRate)
                                               .Set("cpu", CpuJson(st.paced[k]))
                                               .Set("run", RunJson(st.lat[k]))));
  return Json::Object()
      .Set("sessions", st.sessions)
      .Set("ran", st.ran)
      .Set("error", st.error)
      .Set("attach", Json::Object()
                         .Set("asked", st.attach.asked)
                         .Set("attached", st.attach.attached)
                         .Set("refused", st.attach.refused)
                         .Set("first_refusal", st.attach.firstRefusal)
                         .Set("seconds", st.attach.seconds))
      .Set("memory_without_streams", MemJson(st.none))
      .Set("memory_with_streams", MemJson(st.streams))
      .Set("streams_ended_early", st.endedEarly)
      .Set("clients", kinds)
      .Set("counters", MapJson(st.counters));
}

// Besides its arguments it reads the globals opt and marks, so it is called after the last phase.
// Results of failed transports and paths are included with ran and error; the finished table goes
// in as text.
std::string JsonReport(const std::vector<TransportResult>& ts, const Baselines& base,
                       const std::vector<QuovelPath>& qps, const std::vector<AttachStep>& as,
                       const std::string& table, const std::string& load) {
  Json transports = Json::Object();
  for (const TransportResult& t : ts) {
    Json memory = Json::Array().Push(MemJson(t.start));
    for (const auto& m : t.steps) memory.Push(MemJson(m));
    transports.Set(
        t.name,
        Json::Object()
            .Set("ran", t.ran)
            .Set("error", t.error)
            .Set("cpu_1_session_100", CpuJson(t.cpu1[0]))
            .Set("cpu_1_session_1200", CpuJson(t.cpu1[1]))
            .Set("cpu_spread", CpuJson(t.cpuSpread))
            .Set("spread_sessions", t.spreadSessions)
            .Set("growth", Json::Object()
                               .Set("nofile", t.growth.limit)
                               .Set("open", OpenJson(t.growth.open))
                               .Set("proxy_cpu_seconds", t.growth.openCpu)
                               .Set("generator_cpu_seconds", t.growth.openGenCpu)
                               .Set("descriptors", t.growth.fds)
                               .Set("emfile_log_lines", t.growth.emfileLines)
                               .Set("alive", t.growth.alive)
                               .Set("relaying_after", t.growth.relaysAfter)
                               .Set("checked", t.growth.checked)
                               .Set("cpu_at_limit_percent", t.growth.cpuAtLimitPct)
                               .Set("stopped_by", t.growth.stoppedBy)
                               .Set("pass", t.growth.pass)
                               .Set("counters", MapJson(t.growth.counters)))
            .Set("steps", Json::ArrayOf(t.stepSessions))
            .Set("scale_nofile", t.nofile)
            .Set("memory", memory)
            .Set("idle", Json::Object()
                             .Set("sessions", t.idleSessions)
                             .Set("seconds", t.idleSeconds)
                             .Set("cpu_percent", t.idlePct)
                             .Set("keepalives", t.keepalives)
                             .Set("relaying_after", t.activeAfterIdle))
            .Set("latency", Json::Object()
                                .Set("sessions", t.latSessions)
                                .Set("rate", opt.latencyRate)
                                .Set("cpu", CpuJson(t.latCpu))
                                .Set("run", RunJson(t.lat)))
            .Set("mix", Json::Object()
                            .Set("sessions", t.mixSessions)
                            .Set("proxy_cpu_percent", t.mixCpuPct)
                            .Set("generator_cpu_percent", t.mixGenPct)
                            .Set("run", RunJson(t.mix)))
            .Set("kernel_drops_at_proxy", MapJson(t.proxyDrops))
            .Set("kernel_drops_at_generator", MapJson(t.generatorDrops))
            .Set("connections", t.connections)
            .Set("counters", MapJson(t.counters)));
  }
  Json quovelPaths = Json::Object();
  for (const QuovelPath& q : qps) {
    quovelPaths.Set(q.name, Json::Object()
                                .Set("ran", q.ran)
                                .Set("error", q.error)
                                .Set("sent", q.sent)
                                .Set("received", q.received)
                                .Set("p50_us", Pct(q.rtt, 0.5))
                                .Set("p99_us", Pct(q.rtt, 0.99))
                                .Set("p999_us", Pct(q.rtt, 0.999))
                                .Set("quovel_cpu_seconds", q.quovelCpu)
                                .Set("proxy_cpu_seconds", q.proxyCpu)
                                .Set("max_rate", q.rate.maxRate)
                                .Set("connect_ms", q.connectMs)
                                .Set("clean_exit", q.cleanExit));
  }
  Json attach = Json::Array();
  for (const AttachStep& st : as) attach.Push(AttachJson(st));
  Json phases = Json::Array();
  for (const PhaseMark& m : marks) {
    phases.Push(Json::Object().Set("path", m.path).Set("phase", m.phase).Set("relayed", m.relayed));
  }
  Json floorLatency = LatencyJson(base.floorRes);
  floorLatency.Set("cpu", CpuJson(base.floorRes.pacedCpu));
  return Json::Object()
      .Set("mode", opt.smoke ? "smoke" : "full")
      .Set("machine_load", load)
      .Set("settings", Json::Object()
                           .Set("sessions", Json::ArrayOf(opt.steps))
                           .Set("cpu_roundtrips", opt.cpuRoundTrips)
                           .Set("window", opt.window)
                           .Set("spread_window", opt.spreadWindow)
                           .Set("latency_rate", opt.latencyRate)
                           .Set("latency_seconds", opt.latencySeconds)
                           .Set("idle_seconds", opt.idleSeconds)
                           .Set("mix_seconds", opt.mixSeconds)
                           .Set("typing_share", opt.typingShare)
                           .Set("open_inflight", opt.openInflight)
                           .Set("growth_extra", opt.growthExtra)
                           .Set("grpc_sessions_per_connection", opt.grpcPerConnection)
                           .Set("grpc_queues", opt.grpcQueues)
                           .Set("attach_sessions", Json::ArrayOf(opt.attachSteps))
                           .Set("proxy", opt.proxy)
                           .Set("cpus", sysconf(_SC_NPROCESSORS_ONLN)))
      .Set("floor", Json::Object()
                        .Set("cpu_100", CpuJson(base.floorRes.cpu[0]))
                        .Set("cpu_1200", CpuJson(base.floorRes.cpu[1]))
                        .Set("latency", floorLatency))
      .Set("direct", Json::Object().Set("latency", LatencyJson(base.directRes)))
      .Set("transports", transports)
      .Set("quovel_paths", quovelPaths)
      .Set("client_attach", attach)
      .Set("phases", phases)
      .Set("table_markdown", table)
      .Text();
}

// Our own descriptor limit: every session costs the generator one or two.
void RaiseNofile() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Two descriptors per session and a margin: 10,000 sessions and 2,048 extra give 20,000 + 4,096
  // + 4,096 = 28,192.
  rlim_t want = rlim_t(opt.steps.back()) * 2 + rlim_t(opt.growthExtra) * 2 + 4096;
  if (rl.rlim_cur >= want) return;
  // Tries to lift the hard limit too, which needs privileges if it is below want; otherwise the
  // soft limit goes up to the present hard one. A raised hard limit also passes to the proxies and
  // lets StepsOf keep larger steps, so main calls this before the phases.
  rlimit up{want, std::max(want, rl.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &up) != 0) {
    up = {rl.rlim_max, rl.rlim_max};
    setrlimit(RLIMIT_NOFILE, &up);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  Progress("generator RLIMIT_NOFILE %llu", (unsigned long long)rl.rlim_cur);
}

}  // namespace

// Order of the run: options, process-wide setup, baselines, transports, attached clients, quovel
// paths, report, exit code. The floor is stopped after the transports, as later phases do not use
// it. A missed target in the table does not change the exit code; a path that did not run or
// relayed nothing in a phase does.
int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, &opt)) return 2;
  mkdir(opt.out.c_str(), 0755);
  {
    char buf[4096];
    if (realpath(opt.out.c_str(), buf)) opt.out = buf;
  }
  const char* path = std::getenv("PATH");
  setup.out = opt.out;
  setup.quovel = opt.quovel;
  setup.fakebin = opt.fakebin;
  setup.path = opt.fakebin + ":" + (path ? path : "/usr/bin:/bin");
  // Debian's abseil tracks the order of every mutex taken, which grows with
  // the number of sessions (a mutex each); the generator must not spend its
  // time there.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  quovel::test::BecomeSubreaper();
  KillAllOnSignals();
  RaiseNofile();
  int64_t runStart = MonoNs();
  std::string loadBefore = LoadAverage();
  Progress("load average before: %s", loadBefore.c_str());

  Baselines base;
  std::string err;
  if (!StartBaselines(&base, &err)) {
    Progress("baselines: %s", err.c_str());
    KillAll();
    _exit(1);
  }
  std::vector<TransportResult> ts;
  const bool transportPhases = opt.phases.count("growth") || opt.phases.count("scale");
  for (const auto& t : transportPhases ? opt.transports : std::vector<std::string>{}) {
    TransportResult tr;
    tr.name = t;
    tr.stepSessions = StepsOf(t);
    if (opt.phases.count("growth")) GrowthPhase(t, &tr);
    // A failed growth phase skips the scale phases. If those were not asked for, the transport
    // counts as run after the growth phase.
    if (tr.error.empty() && opt.phases.count("scale")) ScalePhases(t, &tr, &base);
    else if (tr.error.empty()) tr.ran = true;
    if (!tr.error.empty()) Progress("%s: %s", t.c_str(), tr.error.c_str());
    ts.push_back(std::move(tr));
  }
  // The last transport has added its slices, and Pct needs sorted input in the report.
  std::sort(base.directRes.rtt.begin(), base.directRes.rtt.end());
  std::sort(base.floorRes.rtt.begin(), base.floorRes.rtt.end());
  base.direct.reset();
  base.floor.reset();
  Stop(base.floorPid, 1000);

  std::vector<AttachStep> as;
  if (opt.phases.count("attach")) {
    for (size_t n : opt.attachSteps) {
      // The entry is added first and filled in place, so a step that breaks off still leaves its
      // error in the list.
      as.emplace_back();
      AttachPhase(n, &as.back());
      if (!as.back().error.empty()) Progress("attach %zu: %s", n, as.back().error.c_str());
    }
  }

  std::vector<QuovelPath> qps;
  // Not governed by --phases; --quovel-paths=none turns it off.
  QuovelPhases(&qps);

  std::string load = "before " + loadBefore + ", after " + LoadAverage();
  std::string table = transportPhases || !qps.empty() ? Markdown(ts, base, qps) : "";
  if (!as.empty()) table += (table.empty() ? "" : "\n") + AttachMarkdown(as);
  table += "\nLoad average (1, 5, 15 min) " + load + "; " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs.\n";
  WriteFile(opt.out + "/proxy_bench.md", table);
  WriteFile(opt.out + "/proxy_bench.json", JsonReport(ts, base, qps, as, table, load));
  std::printf("%s", table.c_str());
  std::fflush(stdout);
  Progress("done in %.0f s; results in %s/proxy_bench.json, proxy_bench.md", double(MonoNs() - runStart) / 1e9,
           opt.out.c_str());

  // Every path must have carried data in every phase.
  int rc = 0;
  for (const auto& t : ts)
    if (!t.ran) {
      std::fprintf(stderr, "FAIL: proxy %s did not run: %s\n", t.name.c_str(), t.error.c_str());
      rc = 1;
    }
  for (const auto& q : qps)
    if (!q.ran) {
      std::fprintf(stderr, "FAIL: %s did not run: %s\n", q.name.c_str(), q.error.c_str());
      rc = 1;
    }
  for (const auto& st : as)
    if (!st.ran) {
      std::fprintf(stderr, "FAIL: attach phase at %zu sessions: %s\n", st.sessions, st.error.c_str());
      rc = 1;
    }
  for (const auto& m : marks)
    if (!m.relayed) {
      std::fprintf(stderr, "FAIL: %s relayed nothing in phase %s\n", m.path.c_str(), m.phase.c_str());
      rc = 1;
    }
  std::fflush(stderr);
  // Comes last because _exit runs no destructors that could stop the children.
  KillAll();
  _exit(rc);  // gRPC threads may still be running: no static destructors
}
