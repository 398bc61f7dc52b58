// The relay benchmark: quovel (datagram and gRPC transports) beside a
// minimal two-thread forwarder (the floor), socat and the direct path, all
// under the same load, in one run. See bench/README.md.
//
// quovel is run exactly as the Mosh wrapper runs it (detaching launcher,
// "-server udp://..." or "grpc://...", connect lines read from its output)
// with a stand-in mosh-server first on PATH that detaches an echo
// responder. This program plays the proxy server, so the only work the
// measured process does is quovel's own.
//
// Threads (what starts each; what ends it): main runs the phases and ends
// the process with _exit. Each path's Load starts a receiver (load.cc),
// joined when the Load goes. UdpProxy::StartHandshake starts the session
// answerer (proxy_roles.cc), which ends once it has answered or is told to
// quit. GrpcProxy's server and gRPC's own threads: started by the library.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/children.h"
#include "bench/load.h"
#include "bench/progress.h"
#include "bench/proxy_roles.h"
#include "bench/quovel_launch.h"
#include "bench/report.h"
#include "tests/support/file_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_usage.h"
#include "tests/support/subreaper.h"

using namespace bench;
using quovel::test::ContextSwitches;
using quovel::test::CpuSeconds;
using quovel::test::Memory;
using quovel::test::ThreadCount;
using quovel::test::WriteFile;

namespace {

// ------------------------------------------------------------------ options

struct Options {
  bool smoke = false;
  std::string out = ".";
  std::string quovel = QUOVEL_BIN;
  std::string fakebin = BENCH_FAKEBIN;
  std::string floor = BENCH_FLOOR_BIN;
  std::string socat = "socat";
  // Per path and payload size, split evenly over the kRounds slices.
  uint64_t cpuRoundTrips = 200000;
  int window = 16;
  double idleSeconds = 60;
  double latencySeconds = 10;
  double rateSeconds = 2;
  int rateTrials = 9;
  double rateStart = 4000;
  // Includes the measured start: 5 means four extra sessions and then the one that carries the
  // load.
  int startupRuns = 5;
  std::string foregroundPrefix;  // e.g. "valgrind --tool=callgrind"
  std::set<std::string> paths = {"direct", "floor", "socat", "quovel-udp", "quovel-grpc"};
};

// The paths run and are reported in this order, whatever order --paths gives them in.
const std::vector<std::string> kAllPaths = {"direct", "floor", "socat", "quovel-udp", "quovel-grpc"};

const char kUsage[] =
    "usage: quovel_bench [--smoke] [--out=DIR] [--quovel=BIN] [--paths=a,b,...]\n"
    "  [--cpu-roundtrips=N] [--idle-seconds=S] [--latency-seconds=S] [--rate-seconds=S]\n"
    "  [--rate-trials=N] [--rate-start=R] [--startup-runs=N] [--window=N]\n"
    "  [--fakebin=DIR] [--floor=BIN] [--socat=BIN]\n"
    "  [--foreground-prefix='valgrind --tool=callgrind'] (quovel -detach=false under a wrapper)\n"
    "paths: direct floor socat quovel-udp quovel-grpc\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  Flags f(kUsage);
  f.Preset("smoke", [o] {  // the fast mode's defaults
    o->smoke = true;
    o->cpuRoundTrips = 3000;
    o->idleSeconds = 2;
    o->latencySeconds = 1;
    o->rateSeconds = 0.25;
    o->rateTrials = 3;
    o->rateStart = 2000;
    o->startupRuns = 1;
  });
  f.String("out", &o->out);
  f.String("quovel", &o->quovel);
  f.String("fakebin", &o->fakebin);
  f.String("floor", &o->floor);
  f.String("socat", &o->socat);
  f.Uint("cpu-roundtrips", &o->cpuRoundTrips);
  f.Int("window", &o->window);
  f.Double("idle-seconds", &o->idleSeconds);
  f.Double("latency-seconds", &o->latencySeconds);
  f.Double("rate-seconds", &o->rateSeconds);
  f.Int("rate-trials", &o->rateTrials);
  f.Double("rate-start", &o->rateStart);
  f.Int("startup-runs", &o->startupRuns);
  f.String("foreground-prefix", &o->foregroundPrefix);
  f.Custom("paths", [o](const std::string& v) {
    // The list given replaces the default set instead of adding to it; an unknown name makes the
    // flag fail.
    o->paths.clear();
    for (const std::string& p : SplitList(v)) {
      if (std::find(kAllPaths.begin(), kAllPaths.end(), p) == kAllPaths.end()) return false;
      o->paths.insert(p);
    }
    return true;
  });
  return f.Parse(argc, argv);
}

// ------------------------------------------------------------------ results

struct CpuRun {
  size_t payload = 0;
  uint64_t roundTrips = 0, sent = 0;
  // NAN stands for "not measured". Sums keep it: a path without a relay process adds NAN to
  // cpuSeconds, so its CPU figures stay NAN instead of reading as zero cost.
  double cpuSeconds = NAN, wallSeconds = NAN, usPerDatagram = NAN;
  long long switches = 0;  // context switches of the relay's threads
  double switchesPerDatagram = NAN;
};

// What the reports and the exit code know about one path. A figure that was not taken stays NAN or
// -1, which the table code tells apart from a real zero.
struct PathResult {
  std::string name;
  bool started = false;
  std::string error;
  std::vector<double> startupMs;
  std::vector<CpuRun> cpu;
  Lat lat1000;
  std::vector<Lat> rateTrials;
  double maxRate = NAN;  // highest achieved rate with < 0.1% loss
  Lat atMaxZeroLoss;     // highest rate with no loss at all
  int threads = -1;  // of the relay, after load
  long rssStartKb = -1, pssStartKb = -1, rssLoadKb = -1, pssLoadKb = -1;
  double idlePct = NAN;
  bool cleanExit = false;  // quovel ended by itself once its mosh-server was gone
  // main fails the run unless both counts are equal and above zero.
  uint64_t relayedPhases = 0, phases = 0;
  std::vector<uint32_t> cdfNs;  // sorted RTTs at 1,000/s
};

// The processes and the connection of one path; a pid of 0 means there is no such process. load
// works on the raw pointer held by tr, so it has to go first. Member order gives that on
// destruction, and the stop functions do the same by hand.
struct PathRun {
  PathResult res;
  pid_t relay = 0;     // measured process
  pid_t echo = 0;      // echo responder ("detached mosh-server")
  pid_t launcher = 0;  // quovel launcher
  pid_t helper = 0;    // floor relay or socat when `relay` is not it
  std::unique_ptr<Transport> tr;
  std::unique_ptr<Load> load;
};

Options opt;
LaunchSetup setup;  // from opt, with PATH led by the stand-in

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 3, 1, 2, 10 gives 2.5. An empty list gives NAN.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ------------------------------------------------------------------ launching

// Starts quovel in `mode` ("udp" or "grpc") the way the Mosh wrapper does,
// with this program playing the proxy server.
bool StartQuovel(const std::string& mode, GrpcProxy* grpc, PathRun* run, double* connectMs) {
  // Counts over the whole run, extra startup sessions included, so each UDP session gets a token
  // of its own.
  static int handshakes = 0;
  std::unique_ptr<UdpProxy> udp;
  std::string target, token;
  if (mode == "udp") {
    // The socket is bound and its answerer running before quovel starts: the target needs the
    // port, and the session request may come at once.
    udp = std::make_unique<UdpProxy>();
    if (!udp->ok()) {
      run->res.error = "cannot bind the proxy socket";
      return false;
    }
    target = "udp://127.0.0.1:" + std::to_string(udp->port());
    udp->StartHandshake("bench-udp-" + std::to_string(++handshakes));
  } else {
    target = "grpc://127.0.0.1:" + std::to_string(grpc->port());
    // Read before quovel asks for its session. This holds because sessions are started one after
    // another, so the next NewSession call is the one made by this quovel.
    token = grpc->NextToken();
  }
  QuovelProcs q;
  std::string err;
  bool started = bench::StartQuovel(setup, target, &q, &err);
  // Copied before the result is checked, so that after a failed start the caller can still stop
  // whatever did come up.
  run->relay = q.relay;
  run->echo = q.echo;
  run->launcher = q.launcher;
  if (!started) {
    run->res.error = err;
    return false;
  }
  *connectMs = q.connectMs;
  // The time to the connect line is already taken, so waiting for the session does not add to it.
  // For UDP the transport now owns the socket, and udp can go at the end of this function.
  run->tr = mode == "udp" ? udp->Session(5000, &err) : grpc->Session(token, 5000, &err);
  if (!run->tr) {
    run->res.error = err;
    return false;
  }
  return true;
}

// Ends a quovel session the way it ends in use: the detached mosh-server
// goes, quovel notices, closes the session and exits.
void StopQuovel(PathRun* run) {
  QuovelProcs q;
  q.relay = run->relay;
  q.echo = run->echo;
  q.launcher = run->launcher;
  // The processes end while the proxy side is still open, which lets quovel close its session
  // against a live peer. Only then do the load and, after it, the transport go.
  bench::StopQuovel(&q);
  run->res.cleanExit = q.cleanExit;
  run->load.reset();
  run->tr.reset();
}

// On false the processes started so far remain in run, and the caller ends them with StopPath. On
// true the path has a transport and a Load, ready for WarmUp.
bool StartPath(const std::string& name, GrpcProxy* grpc, PathRun* run) {
  run->res.name = name;
  std::string err;
  if (name == "direct") {
    int port = quovel::test::FreePort(SOCK_DGRAM);
    // The load talks straight to the echo responder here. relay stays 0, which is why this path
    // has no CPU, memory or thread figures.
    double ms = StartStandIn(setup, port, &run->echo, &run->res.error);
    if (std::isnan(ms)) return false;
    run->res.startupMs.push_back(ms);
    run->tr = NewRawUdpTransport(port);
  } else if (name == "floor" || name == "socat") {
    // Datagrams go from the load to listenPort, through the relay to echoPort, and back the same
    // way.
    int echoPort = quovel::test::FreePort(SOCK_DGRAM), listenPort = quovel::test::FreePort(SOCK_DGRAM);
    // The relay and the echo responder each run in a session of their own,
    // as quovel's detached child and the stand-in's responder do.
    quovel::SpawnOptions so;
    so.env = quovel::EnvironWith(BenchEnv(setup, ""));
    so.newSession = true;
    so.stdinFromDevNull = true;
    so.stdoutFd = quovel::SpawnOptions::kDiscard;
    so.stderrFd = quovel::SpawnOptions::kDiscard;
    run->echo = Start({opt.fakebin + "/mosh-server", "--echo-port", std::to_string(echoPort)}, so, &err);
    // The echo responder's messages are dropped, but those of the relay started next stay visible.
    so.stderrFd = quovel::SpawnOptions::kInherit;
    // socat's -T is its inactivity limit in seconds: 3600 outlasts the default idle phase of 60 s,
    // in which no load is sent. UDP4-LISTEN takes its peer from the first datagram it gets.
    if (name == "floor")
      run->relay = Start({opt.floor, std::to_string(listenPort), std::to_string(echoPort)}, so, &err);
    else
      run->relay = Start({opt.socat, "-T", "3600", "UDP4-LISTEN:" + std::to_string(listenPort) +
                                                       ",bind=127.0.0.1,reuseaddr",
                          "UDP4:127.0.0.1:" + std::to_string(echoPort)},
                         so, &err);
    if (run->echo < 0 || run->relay < 0) {
      run->res.error = err;
      return false;
    }
    usleep(100000);  // let both bind
    // No startup time is recorded for these two, as they print no connect line; the table has no
    // figure for them in that row.
    run->tr = NewRawUdpTransport(listenPort);
  } else {
    double ms;
    if (!StartQuovel(name == "quovel-udp" ? "udp" : "grpc", grpc, run, &ms)) return false;
    run->res.startupMs.push_back(ms);
  }
  if (!run->tr) {
    run->res.error = "no transport";
    return false;
  }
  run->load = std::make_unique<Load>(run->tr.get());
  run->res.started = true;
  return true;
}

void StopPath(PathRun* run) {
  // Tests for the prefix, so it holds for both quovel paths. They need the ordered shutdown in
  // StopQuovel; the others are simply stopped.
  if (run->res.name.rfind("quovel", 0) == 0) {
    StopQuovel(run);
    return;
  }
  run->load.reset();
  run->tr.reset();
  if (run->relay) Stop(run->relay, 1000);
  if (run->echo) Stop(run->echo, 1000);
}

// ------------------------------------------------------------------ phases

void Count(PathResult* r, uint64_t received) {
  // A single datagram back is enough for a phase to count as relayed. How much was lost is judged
  // from the figures, not here.
  r->phases++;
  if (received > 0) r->relayedPhases++;
}

// Tries one 100-byte round trip up to 50 times, since a path may not be ready at once. The first
// reply leads to an unmeasured run of 2000 round trips, or 200 in smoke mode, so that start-up
// costs stay out of the first phase. False means nothing ever came back.
bool WarmUp(PathRun* run) {
  for (int i = 0; i < 50; ++i) {
    TrialResult r = run->load->RunClosed(1, 100, 1, 100);
    if (r.received) {
      run->load->RunClosed(opt.smoke ? 200 : 2000, 100, opt.window, 200);
      return true;
    }
  }
  return false;
}

// The paths take turns, kRounds slices each, so a change in what else runs
// on the machine weighs on every path alike.
constexpr int kRounds = 4;

// Measures the relay's CPU time and context switches per datagram, first for 100-byte and then for
// 1200-byte payloads. Each path's slices are added up in acc at the path's index in runs, and one
// CpuRun per payload is appended to its result. Markdown relies on that order.
void CpuPhase(std::vector<PathRun*>& runs) {
  for (size_t payload : {size_t(100), size_t(1200)}) {
    std::vector<CpuRun> acc(runs.size());
    std::vector<uint64_t> received(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      acc[i].payload = payload;
      acc[i].cpuSeconds = acc[i].wallSeconds = 0;
    }
    // With the defaults 200000 / 4 = 50000 round trips a slice. The division drops a remainder,
    // and the lower limit of 1 keeps a tiny --cpu-roundtrips from giving empty slices.
    uint64_t slice = std::max<uint64_t>(1, opt.cpuRoundTrips / kRounds);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < runs.size(); ++i) {
        PathRun* run = runs[i];
        // Read right before and after this path's own slice, so what the relay uses while other
        // paths have their turn is not charged to it.
        double before = run->relay ? CpuSeconds(run->relay) : NAN;
        long long sw0 = run->relay ? ContextSwitches(run->relay) : 0;
        TrialResult r = run->load->RunClosed(slice, payload, opt.window, 200);
        double after = run->relay ? CpuSeconds(run->relay) : NAN;
        long long sw1 = run->relay ? ContextSwitches(run->relay) : 0;
        acc[i].switches += sw1 - sw0;
        acc[i].roundTrips += r.received;
        acc[i].sent += r.sent;
        acc[i].wallSeconds += r.seconds;
        acc[i].cpuSeconds += after - before;
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      CpuRun& c = acc[i];
      if (c.roundTrips) {
        // A round trip passes the relay twice, once each way, hence the factor 2: 200000 round
        // trips at 1.2 s of CPU are 1.2e6 / 400000 = 3 µs per datagram. With no round trips the
        // value stays NAN.
        c.usPerDatagram = c.cpuSeconds * 1e6 / double(2 * c.roundTrips);
        // Without a relay the switch count is a plain 0, which would look like a measurement, so
        // the field is left at NAN.
        if (runs[i]->relay) c.switchesPerDatagram = double(c.switches) / double(2 * c.roundTrips);
      }
      Count(&runs[i]->res, c.roundTrips);
      Progress("  %s %zu B: %llu/%llu round trips in %.2f s, relay CPU %.3f s = %.2f us/datagram, "
               "%.2f context switches/datagram",
               runs[i]->res.name.c_str(), payload, (unsigned long long)c.roundTrips, (unsigned long long)c.sent,
               c.wallSeconds, c.cpuSeconds, c.usPerDatagram, c.switchesPerDatagram);
      runs[i]->res.cpu.push_back(c);
    }
  }
}

// Pools the round-trip times of all slices before taking percentiles, so each percentile covers
// the whole phase and is not an average over slices.
void LatencyPhase(std::vector<PathRun*>& runs) {
  std::vector<std::vector<uint32_t>> samples(runs.size());
  std::vector<uint64_t> sent(runs.size()), received(runs.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      // By default 10 / 4 = 2.5 s a slice, about 2500 datagrams at this rate and some 10000 per
      // path in all.
      TrialResult r = runs[i]->load->RunPaced(1000, opt.latencySeconds / kRounds, 100);
      samples[i].insert(samples[i].end(), r.rttNs.begin(), r.rttNs.end());
      sent[i] += r.sent;
      received[i] += r.received;
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    TrialResult all;
    all.targetRate = 1000;
    all.achievedRate = 1000;
    all.sent = sent[i];
    all.received = received[i];
    all.rttNs = std::move(samples[i]);
    // WriteCdf reads cdfNs by rank, so the samples must be in ascending order before they are
    // stored.
    std::sort(all.rttNs.begin(), all.rttNs.end());
    PathResult& res = runs[i]->res;
    res.lat1000 = LatOf(all);
    res.cdfNs = all.rttNs;
    Count(&res, all.received);
    Progress("  %s 1000/s: p50 %.1f p99 %.1f p99.9 %.1f us, loss %.3f%%", res.name.c_str(), res.lat1000.p50,
             res.lat1000.p99, res.lat1000.p999, 100 * all.Loss());
  }
}

void RatePhase(PathRun* run) {
  RateSearch rs = FindMaxRate(run->load.get(), run->res.name, opt.rateStart, opt.rateSeconds, opt.rateTrials);
  run->res.rateTrials = std::move(rs.trials);
  run->res.maxRate = rs.maxRate;
  run->res.atMaxZeroLoss = rs.atMaxZeroLoss;
  // Counts as one phase however many trials the search ran, and as none if it ran no trial.
  if (run->res.rateTrials.size()) Count(&run->res, rs.received);
}

// ------------------------------------------------------------------ report

Json LatJson(const Lat& l) {
  return Json::Object()
      .Set("rate", l.rate)
      .Set("achieved_rate", l.achieved)
      .Set("loss", l.loss)
      .Set("samples", l.samples)
      .Set("p50_us", l.p50)
      .Set("p99_us", l.p99)
      .Set("p999_us", l.p999);
}

// Covers every path in runs, also those that failed, with started and error telling why figures
// are absent. The Markdown table is stored along with them, so it has to be built first.
std::string JsonReport(const std::vector<PathRun>& runs, const std::string& table) {
  Json paths = Json::Object();
  for (const PathRun& run : runs) {
    const PathResult& r = run.res;
    Json cpu = Json::Array();
    for (const CpuRun& c : r.cpu) {
      cpu.Push(Json::Object()
                   .Set("payload", c.payload)
                   .Set("round_trips", c.roundTrips)
                   .Set("sent", c.sent)
                   .Set("cpu_seconds", c.cpuSeconds)
                   .Set("wall_seconds", c.wallSeconds)
                   .Set("us_per_datagram", c.usPerDatagram)
                   .Set("context_switches_per_datagram", c.switchesPerDatagram));
    }
    Json trials = Json::Array();
    for (const Lat& l : r.rateTrials) trials.Push(LatJson(l));
    paths.Set(r.name, Json::Object()
                          .Set("started", r.started)
                          .Set("error", r.error)
                          .Set("startup_ms", Json::ArrayOf(r.startupMs))
                          .Set("startup_ms_median", Median(r.startupMs))
                          .Set("cpu", cpu)
                          .Set("latency_1000", LatJson(r.lat1000))
                          .Set("rate_trials", trials)
                          .Set("max_rate", r.maxRate)
                          .Set("latency_at_max_zero_loss", LatJson(r.atMaxZeroLoss))
                          .Set("rss_start_kb", r.rssStartKb)
                          .Set("pss_start_kb", r.pssStartKb)
                          .Set("rss_load_kb", r.rssLoadKb)
                          .Set("pss_load_kb", r.pssLoadKb)
                          .Set("threads", r.threads)
                          .Set("idle_cpu_percent", r.idlePct)
                          .Set("clean_exit", r.cleanExit)
                          .Set("phases_relayed", r.relayedPhases)
                          .Set("phases", r.phases));
  }
  return Json::Object()
      .Set("mode", opt.smoke ? "smoke" : "full")
      .Set("settings", Json::Object()
                           .Set("cpu_roundtrips", opt.cpuRoundTrips)
                           .Set("window", opt.window)
                           .Set("idle_seconds", opt.idleSeconds)
                           .Set("latency_seconds", opt.latencySeconds)
                           .Set("rate_seconds", opt.rateSeconds)
                           .Set("rate_trials", opt.rateTrials)
                           .Set("startup_runs", opt.startupRuns)
                           .Set("quovel", opt.quovel)
                           .Set("cpus", sysconf(_SC_NPROCESSORS_ONLN)))
      .Set("paths", paths)
      .Set("table_markdown", table)
      .Text();
}

// Null both for a path that was not selected and for one that did not start. The pointer goes into
// runs and is valid only while that vector is unchanged.
const PathResult* Find(const std::vector<PathRun>& runs, const std::string& name) {
  for (const auto& r : runs)
    if (r.res.name == name && r.res.started) return &r.res;
  return nullptr;
}

std::string Markdown(const std::vector<PathRun>& runs) {
  const PathResult *d = Find(runs, "direct"), *fl = Find(runs, "floor"), *so = Find(runs, "socat"),
                   *qu = Find(runs, "quovel-udp"), *qg = Find(runs, "quovel-grpc");
  using Get = std::function<double(const PathResult&)>;
  // A path that is absent gives NAN, so the rows below need no checks of their own.
  auto val = [](const PathResult* r, const Get& g) { return r ? g(*r) : NAN; };
  // A base of zero or less gives no ratio. That matters for the added latency, where a relay can
  // come out faster than the direct path.
  auto ratio = [](double a, double b) { return (std::isnan(a) || std::isnan(b) || b <= 0) ? NAN : a / b; };
  MarkdownTable t({{"Metric"},
                   {"direct", true},
                   {"floor", true},
                   {"socat", true},
                   {"quovel UDP", true},
                   {"UDP÷floor", true},
                   {"UDP÷socat", true},
                   {"quovel gRPC", true},
                   {"gRPC÷floor", true},
                   {"gRPC÷socat", true},
                   {"Target"},
                   {"Result"}});
  // Fills one table line: the value of each path, then both quovel variants divided by floor and
  // by socat. ratios is false where a quotient would say little or has no base, and dashes are
  // printed instead.
  auto row = [&](const std::string& name, const Get& g, int prec, const std::string& target,
                 const std::string& result, bool ratios = true) {
    double vd = val(d, g), vf = val(fl, g), vs = val(so, g), vu = val(qu, g), vg = val(qg, g);
    t.Row({name, F(vd, prec), F(vf, prec), F(vs, prec), F(vu, prec), ratios ? F(ratio(vu, vf), 2) : "—",
           ratios ? F(ratio(vu, vs), 2) : "—", F(vg, prec), ratios ? F(ratio(vg, vf), 2) : "—",
           ratios ? F(ratio(vg, vs), 2) : "—", target, result});
  };
  // Comparisons with NAN are false, so a lacking value would look like a missed target. The first
  // argument of Verdict therefore says whether both values exist at all.
  auto both = [&](const Get& g, const std::function<bool(double, double)>& udpOk,
                  const std::function<bool(double, double)>& grpcOk) {
    double vf = val(fl, g), vu = val(qu, g), vg = val(qg, g);
    return "UDP " + Verdict(!std::isnan(vu) && !std::isnan(vf), udpOk(vu, vf)) + " · gRPC " +
           Verdict(!std::isnan(vg) && !std::isnan(vf), grpcOk(vg, vf));
  };
  for (size_t k = 0; k < 2; ++k) {
    // Index 0 is 100 bytes and index 1 is 1200, the order in which CpuPhase appends its runs; the
    // two must change together.
    size_t payload = k ? 1200 : 100;
    // A path that failed its warm-up has no CPU runs, hence the size check.
    Get g = [k](const PathResult& r) { return r.cpu.size() > k ? r.cpu[k].usPerDatagram : NAN; };
    row("CPU per relayed datagram, " + std::to_string(payload) + " B (µs)", g, 2,
        "UDP ≤ 1.25× floor · gRPC ≤ 4× floor",
        both(g, [](double u, double f) { return u <= 1.25 * f; }, [](double v, double f) { return v <= 4 * f; }));
  }
  Get p50 = [](const PathResult& r) { return r.lat1000.p50; };
  Get directP50 = [&](const PathResult&) { return d ? d->lat1000.p50 : NAN; };
  // What the relay adds on top of the direct path. With p50 at 20 µs direct, 30 for floor and 32
  // for quovel UDP, the additions are 10 and 12, and 12 is within 1.25 × 10 = 12.5.
  Get added = [&](const PathResult& r) { return r.lat1000.p50 - (d ? d->lat1000.p50 : NAN); };
  row("RTT p50 at 1,000/s (µs)", p50, 1, "", "");
  {
    double af = val(fl, added), au = val(qu, added), ag = val(qg, added);
    // A path faster than the direct one means the machine was too busy for
    // the comparison to mean anything: no verdict then.
    std::string res = "UDP " + Verdict(!std::isnan(au) && !std::isnan(af) && af > 0 && au > 0, au <= 1.25 * af) +
                      " · gRPC " + Verdict(!std::isnan(ag) && ag > 0, ag <= 150);
    row("Added RTT p50 at 1,000/s (µs, path − direct)", added, 1, "UDP ≤ 1.25× floor's · gRPC ≤ 150 µs", res);
  }
  row("RTT p99 at 1,000/s (µs)", [](const PathResult& r) { return r.lat1000.p99; }, 1, "", "");
  row("RTT p99.9 at 1,000/s (µs)", [](const PathResult& r) { return r.lat1000.p999; }, 1, "", "");
  row("Loss at 1,000/s (%)", [](const PathResult& r) { return 100 * r.lat1000.loss; }, 3, "", "", false);
  {
    Get g = [](const PathResult& r) { return r.maxRate; };
    // UDP is judged against floor from the same run, gRPC against a fixed rate. If floor reaches
    // 100,000/s, UDP needs 80,000/s; without a floor result only gRPC gets a verdict.
    double vf = val(fl, g), vu = val(qu, g), vg = val(qg, g);
    std::string res = "UDP " + Verdict(!std::isnan(vu) && !std::isnan(vf), vu >= 0.8 * vf) + " · gRPC " +
                      Verdict(!std::isnan(vg), vg >= 20000);
    row("Max sustained rate, < 0.1% loss (datagrams/s each way)", g, 0, "UDP ≥ 80% of floor's · gRPC ≥ 20,000/s",
        res);
  }
  row("Highest rate with no loss (/s)", [](const PathResult& r) { return r.atMaxZeroLoss.rate; }, 0, "", "");
  row("RTT p50 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p50; }, 1, "", "");
  row("RTT p99 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p99; }, 1, "", "");
  row("RTT p99.9 at that rate (µs)", [](const PathResult& r) { return r.atMaxZeroLoss.p999; }, 1, "", "");
  // Memory fields start at -1 for "not read", which must not be printed as a size; 2048 KiB gives
  // 2.
  auto mib = [](long kb) { return kb < 0 ? NAN : double(kb) / 1024; };
  row("RSS after start (MiB)", [&](const PathResult& r) { return mib(r.rssStartKb); }, 2, "", "");
  {
    // The verdict takes the larger of the two readings, so it still has a value when the one after
    // load is lacking, and a process that shrank is held to its higher figure. The row itself
    // shows the reading after load.
    Get g = [&](const PathResult& r) { return mib(std::max(r.rssLoadKb, r.rssStartKb)); };
    double vu = val(qu, g), vg = val(qg, g);
    std::string res = "UDP " + Verdict(!std::isnan(vu), vu <= 8) + " · gRPC " + Verdict(!std::isnan(vg), vg <= 16);
    row("RSS after load (MiB)", [&](const PathResult& r) { return mib(r.rssLoadKb); }, 2,
        "UDP ≤ 8 MiB · gRPC ≤ 16 MiB", res);
  }
  row("PSS after start (MiB)", [&](const PathResult& r) { return mib(r.pssStartKb); }, 2, "", "");
  row("PSS after load (MiB)", [&](const PathResult& r) { return mib(r.pssLoadKb); }, 2, "", "");
  {
    Get g = [](const PathResult& r) { return r.idlePct; };
    double vu = val(qu, g), vg = val(qg, g);
    std::string res =
        "UDP " + Verdict(!std::isnan(vu), vu <= 0.1) + " · gRPC " + Verdict(!std::isnan(vg), vg <= 0.1);
    row("Idle CPU over " + F(opt.idleSeconds, 0) + " s (% of one core)", g, 3, "≤ 0.1% (both)", res, false);
  }
  row("Start to MOSH CONNECT, median (ms; direct = stand-in mosh-server alone)",
      [](const PathResult& r) { return Median(r.startupMs); }, 1, "", "", false);
  (void)directP50;
  std::string text = t.Text();
  // Only paths that did not start are listed here. One that started but returned nothing in the
  // warm-up stays in the table without load figures, and main reports it at the end.
  for (const auto& r : runs)
    if (!r.res.started) text += "\n**" + r.res.name + " did not run:** " + r.res.error + "\n";
  return text;
}

// Writes one data file per path with latency samples and a gnuplot script that draws them
// together. It does not run gnuplot, and without any samples it writes nothing.
void WriteCdf(const std::vector<PathRun>& runs) {
  std::ostringstream gp;
  gp << "set terminal pngcairo size 1000,600 noenhanced\n"
     << "set output '" << opt.out << "/latency_cdf.png'\n"
     << "set title 'Round-trip latency at 1,000 datagrams/s (100 B)'\n"
     << "set xlabel 'RTT (µs)'\nset ylabel 'fraction of datagrams'\nset logscale x\nset grid\n"
     << "set key bottom right\nset yrange [0:1]\n";
  std::vector<std::string> plots;
  for (const auto& r : runs) {
    if (r.res.cdfNs.empty()) continue;
    std::ostringstream d;
    const auto& v = r.res.cdfNs;
    // Keeps at most 2000 points, evenly spaced by rank and always with the lowest and highest
    // sample.
    size_t points = std::min<size_t>(v.size(), 2000);
    for (size_t i = 0; i < points; ++i) {
      // With 10000 samples, point 1 is rank 9999 / 1999 = 5 and point 1999 is rank 9999. A single
      // point is handled apart, as the divisor would be zero.
      size_t idx = points == 1 ? 0 : i * (v.size() - 1) / (points - 1);
      // The time goes from ns to µs. The second column is the share of samples up to this rank,
      // which ends at exactly 1.
      d << v[idx] / 1000.0 << " " << double(idx + 1) / double(v.size()) << "\n";
    }
    std::string file = opt.out + "/latency_" + r.res.name + ".dat";
    WriteFile(file, d.str());
    plots.push_back("'" + file + "' using 1:2 with lines lw 2 title '" + r.res.name + "'");
  }
  if (plots.empty()) return;
  gp << "plot ";
  // The comma and backslash carry gnuplot's plot command over to the next line.
  for (size_t i = 0; i < plots.size(); ++i) gp << (i ? ", \\\n     " : "") << plots[i];
  gp << "\n";
  WriteFile(opt.out + "/latency_cdf.gp", gp.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, &opt)) return 2;
  // The result is not checked because the directory may well exist already. Only the last path
  // component is created.
  mkdir(opt.out.c_str(), 0755);
  {
    // An absolute path lets the gnuplot script find its data from any working directory. If it
    // does not resolve, the path stays as given.
    char buf[4096];
    if (realpath(opt.out.c_str(), buf)) opt.out = buf;
  }
  const char* path = std::getenv("PATH");
  setup.out = opt.out;
  setup.quovel = opt.quovel;
  setup.fakebin = opt.fakebin;
  setup.path = opt.fakebin + ":" + (path ? path : "/usr/bin:/bin");
  setup.foregroundPrefix = opt.foregroundPrefix;
  // Orphaned descendants (quovel's detached child, the echo responders)
  // become our children: we can find, measure, reap and clean them up.
  quovel::test::BecomeSubreaper();
  KillAllOnSignals();

  std::vector<std::string> order;
  for (const auto& p : kAllPaths)
    if (opt.paths.count(p)) order.push_back(p);
  // Only a bare name is looked up; one with a slash is used as given. Taking socat out of order
  // means it gets no entry in runs, so a machine without it can still pass.
  if (opt.paths.count("socat") && opt.socat.find('/') == std::string::npos) {
    if (system(("command -v " + opt.socat + " >/dev/null 2>&1").c_str()) != 0) {
      Progress("socat not found: the socat baseline is left out");
      order.erase(std::remove(order.begin(), order.end(), "socat"), order.end());
    }
  }
  std::unique_ptr<GrpcProxy> grpc;
  // One server serves every gRPC session of the run, the extra startup ones included. It lives in
  // this process, so its work is not part of the relay's CPU time.
  if (opt.paths.count("quovel-grpc")) {
    grpc = std::make_unique<GrpcProxy>();
    if (!grpc->ok()) {
      Progress("cannot start the gRPC proxy");
      return 1;
    }
  }
  int64_t runStart = MonoNs();
  // Sized once and never resized: live below keeps pointers to the elements.
  std::vector<PathRun> runs(order.size());
  for (size_t i = 0; i < order.size(); ++i) runs[i].res.name = order[i];

  // (f) time to the connect line: extra sessions before the measured ones.
  for (int k = 0; k + 1 < opt.startupRuns; ++k) {
    for (auto& run : runs) {
      if (run.res.name == "direct") {
        pid_t echo = 0;
        std::string err;
        double ms = StartStandIn(setup, quovel::test::FreePort(SOCK_DGRAM), &echo, &err);
        if (!std::isnan(ms)) run.res.startupMs.push_back(ms);
        Stop(echo, 1000);
      } else if (run.res.name.rfind("quovel", 0) == 0) {
        // A throwaway PathRun keeps the pids, transport and error of the extra session out of the
        // measured one; only the time is carried over.
        PathRun tmp;
        tmp.res.name = run.res.name;
        double ms;
        if (StartQuovel(run.res.name == "quovel-udp" ? "udp" : "grpc", grpc.get(), &tmp, &ms))
          run.res.startupMs.push_back(ms);
        // Called after a failed start too, to end whatever that start left running.
        StopQuovel(&tmp);
      }
    }
  }

  // Start every path; (d) memory after start.
  for (auto& run : runs) {
    Progress("starting %s", run.res.name.c_str());
    if (!StartPath(run.res.name, grpc.get(), &run)) {
      Progress("%s failed to start: %s", run.res.name.c_str(), run.res.error.c_str());
      run.res.started = false;
      // Cleans up at once, so leftovers do not run beside the paths being measured. The entry
      // stays in runs for the reports and the exit code.
      StopPath(&run);
      continue;
    }
    if (run.relay) Memory(run.relay, &run.res.rssStartKb, &run.res.pssStartKb);
  }

  // (e) idle CPU, every path at once.
  {
    Progress("idle for %.0f s", opt.idleSeconds);
    // NAN marks the paths to skip in the second loop: those not started and those with no relay.
    std::vector<double> before(runs.size(), NAN);
    for (size_t i = 0; i < runs.size(); ++i)
      if (runs[i].res.started && runs[i].relay) before[i] = CpuSeconds(runs[i].relay);
    // The real elapsed time is used because usleep can sleep longer than asked. For example, 0.03
    // s of CPU over 60 s is 0.05%.
    int64_t t0 = MonoNs();
    usleep(useconds_t(opt.idleSeconds * 1e6));
    double secs = double(MonoNs() - t0) / 1e9;
    for (size_t i = 0; i < runs.size(); ++i)
      if (!std::isnan(before[i])) runs[i].res.idlePct = 100 * (CpuSeconds(runs[i].relay) - before[i]) / secs;
  }

  // (a) CPU per datagram and (b) latency at 1,000/s, the paths taking
  // turns; (c) sustained rate path by path; then (d) memory.
  std::vector<PathRun*> live;
  for (auto& run : runs) {
    if (!run.res.started) continue;
    if (!WarmUp(&run)) {
      run.res.error = "no datagram came back through the path";
      Progress("%s: %s", run.res.name.c_str(), run.res.error.c_str());
      // Adds a phase that relayed nothing, which makes the run fail at the end. The path skips all
      // load phases but still counts as started, so it is stopped with the others.
      Count(&run.res, 0);
      continue;
    }
    live.push_back(&run);
  }
  Progress("CPU per datagram, %llu round trips per payload size", (unsigned long long)opt.cpuRoundTrips);
  CpuPhase(live);
  Progress("latency at 1,000/s for %.0f s", opt.latencySeconds);
  LatencyPhase(live);
  // One path at a time here: the search drives a path to its limit, and a second one under load
  // would lower the result.
  for (PathRun* run : live) {
    Progress("highest sustained rate of %s", run->res.name.c_str());
    RatePhase(run);
  }
  for (PathRun* run : live)
    if (run->relay) {
      // Read after all load and before any path is stopped, while the relay processes are still
      // there to be asked.
      Memory(run->relay, &run->res.rssLoadKb, &run->res.pssLoadKb);
      run->res.threads = ThreadCount(run->relay);
    }

  // Paths that failed to start were already stopped above.
  for (auto& run : runs)
    if (run.res.started) StopPath(&run);
  if (grpc) {
    Progress("gRPC CloseSession calls seen: %d", grpc->Closes());
    // Comes after the paths are stopped, because the server waits for its stream handlers and
    // those wait for their transports to be destroyed.
    grpc->Shutdown();
  }

  std::string table = Markdown(runs);
  WriteFile(opt.out + "/bench.md", table);
  WriteFile(opt.out + "/bench.json", JsonReport(runs, table));
  WriteCdf(runs);
  std::printf("%s", table.c_str());
  // _exit at the end does not flush stdio, so without this a table sent to a pipe or file could be
  // lost.
  std::fflush(stdout);
  Progress("done in %.0f s; results in %s/bench.json, bench.md, latency_cdf.gp", double(MonoNs() - runStart) / 1e9,
           opt.out.c_str());

  // Every path must have carried data in every phase.
  int rc = 0;
  for (const auto& run : runs) {
    // A path that went through everything has four phases: two payload sizes, latency and rate.
    // The zero check catches a path that never started, where the two counts would be equal at 0.
    if (!run.res.started || run.res.phases == 0 || run.res.relayedPhases != run.res.phases) {
      std::fprintf(stderr, "FAIL: %s relayed no data in %llu of %llu phases%s%s\n", run.res.name.c_str(),
                   (unsigned long long)(run.res.phases - run.res.relayedPhases), (unsigned long long)run.res.phases,
                   run.res.error.empty() ? "" : ": ", run.res.error.c_str());
      rc = 1;
    }
  }
  std::fflush(stderr);
  // _exit runs no destructors, so child processes still around have to be ended here.
  KillAll();
  _exit(rc);  // gRPC threads may still be winding down: no static destructors
}
